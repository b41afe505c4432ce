# clang 14 in C++20 instantiates a constexpr function as soon as an inline function uses it.
# LLVM 14's json::Array uses std::vector<Value>, whose members libstdc++ 12 makes constexpr in
# C++20, in inline members written before Value is complete, so clang compiles no file that
# includes llvm/Support/JSON.h (GCC instantiates later and is content). For the clang fuzz tree,
# this makes a copy of the packaged header with those members defined after Value, in
# ${OUT_DIR}/llvm/Support/JSON.h, to be searched before LLVM's own headers. Layout and functions are
# unchanged, so the fuzzers link against the packaged archives as they are.
#
#   cmake -DIN=<llvm include dir>/llvm/Support/JSON.h -DOUT_DIR=<dir> -P llvm-json-for-clang.cmake
file(READ "${IN}" header)
set(in_class [==[
  Value &operator[](size_t I) { return V[I]; }
  const Value &operator[](size_t I) const { return V[I]; }
  Value &front() { return V.front(); }
  const Value &front() const { return V.front(); }
  Value &back() { return V.back(); }
  const Value &back() const { return V.back(); }
  Value *data() { return V.data(); }
  const Value *data() const { return V.data(); }

  iterator begin() { return V.begin(); }
  const_iterator begin() const { return V.begin(); }
  iterator end() { return V.end(); }
  const_iterator end() const { return V.end(); }

  bool empty() const { return V.empty(); }
  size_t size() const { return V.size(); }
  void reserve(size_t S) { V.reserve(S); }

  void clear() { V.clear(); }
  void push_back(const Value &E) { V.push_back(E); }
  void push_back(Value &&E) { V.push_back(std::move(E)); }
  template <typename... Args> void emplace_back(Args &&... A) {
    V.emplace_back(std::forward<Args>(A)...);
  }
  void pop_back() { V.pop_back(); }
  // FIXME: insert() takes const_iterator since C++11, old libstdc++ disagrees.
  iterator insert(iterator P, const Value &E) { return V.insert(P, E); }
  iterator insert(iterator P, Value &&E) {
    return V.insert(P, std::move(E));
  }
  template <typename It> iterator insert(iterator P, It A, It Z) {
    return V.insert(P, A, Z);
  }
  template <typename... Args> iterator emplace(const_iterator P, Args &&... A) {
    return V.emplace(P, std::forward<Args>(A)...);
  }

  friend bool operator==(const Array &L, const Array &R) { return L.V == R.V; }
]==])
set(declared [==[
  Value &operator[](size_t I);
  const Value &operator[](size_t I) const;
  Value &front();
  const Value &front() const;
  Value &back();
  const Value &back() const;
  Value *data();
  const Value *data() const;

  iterator begin();
  const_iterator begin() const;
  iterator end();
  const_iterator end() const;

  bool empty() const;
  size_t size() const;
  void reserve(size_t S);

  void clear();
  void push_back(const Value &E);
  void push_back(Value &&E);
  template <typename... Args> void emplace_back(Args &&... A) {
    V.emplace_back(std::forward<Args>(A)...);
  }
  void pop_back();
  // FIXME: insert() takes const_iterator since C++11, old libstdc++ disagrees.
  iterator insert(iterator P, const Value &E);
  iterator insert(iterator P, Value &&E);
  template <typename It> iterator insert(iterator P, It A, It Z) {
    return V.insert(P, A, Z);
  }
  template <typename... Args> iterator emplace(const_iterator P, Args &&... A) {
    return V.emplace(P, std::forward<Args>(A)...);
  }

  friend bool operator==(const Array &L, const Array &R);
]==])
set(after_value [==[
inline bool operator!=(const Value &L, const Value &R) { return !(L == R); }
]==])
set(defined [==[
inline Value &Array::operator[](size_t I) { return V[I]; }
inline const Value &Array::operator[](size_t I) const { return V[I]; }
inline Value &Array::front() { return V.front(); }
inline const Value &Array::front() const { return V.front(); }
inline Value &Array::back() { return V.back(); }
inline const Value &Array::back() const { return V.back(); }
inline Value *Array::data() { return V.data(); }
inline const Value *Array::data() const { return V.data(); }
inline Array::iterator Array::begin() { return V.begin(); }
inline Array::const_iterator Array::begin() const { return V.begin(); }
inline Array::iterator Array::end() { return V.end(); }
inline Array::const_iterator Array::end() const { return V.end(); }
inline bool Array::empty() const { return V.empty(); }
inline size_t Array::size() const { return V.size(); }
inline void Array::reserve(size_t S) { V.reserve(S); }
inline void Array::clear() { V.clear(); }
inline void Array::push_back(const Value &E) { V.push_back(E); }
inline void Array::push_back(Value &&E) { V.push_back(std::move(E)); }
inline void Array::pop_back() { V.pop_back(); }
inline Array::iterator Array::insert(iterator P, const Value &E) { return V.insert(P, E); }
inline Array::iterator Array::insert(iterator P, Value &&E) { return V.insert(P, std::move(E)); }
inline bool operator==(const Array &L, const Array &R) { return L.V == R.V; }
]==])
string(FIND "${header}" "${in_class}" at_class)
string(FIND "${header}" "${after_value}" at_value)
if(at_class EQUAL -1 OR at_value EQUAL -1)
  message(FATAL_ERROR "${IN} is not the LLVM 14 header this copy is made for")
endif()
string(REPLACE "${in_class}" "${declared}" header "${header}")
string(REPLACE "${after_value}" "${after_value}${defined}" header "${header}")
file(WRITE "${OUT_DIR}/llvm/Support/JSON.h" "${header}")
