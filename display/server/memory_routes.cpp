//===- display/server/memory_routes.cpp - Memory inspection routes ---------------------------===//
//
// The routes through which the viewer explores recorded memory: which block held an address at
// a moment, what can be shown of a pointee, and typed values, arrays and strings rebuilt as they
// were at a moment.
//
// Block records and types arrive as identifiers. The decoders accept, sealed or plain, only what
// the registry, the monitor's region table and the metadata hold, so a block record read through
// here always names a registered range with its own shadow run or a read-only region of the
// fork, and recovery refuses any range outside it. Nothing here reads the server's own memory
// beyond such a region: no route hands out the run's token or key.
//
// Arrays are the one place where a request sets the amount of work: "len" is any 32-bit number
// (a larger one is refused as an invalid parameter) and the element type may take no bytes at
// all. An array reply therefore holds at most kMaxArrayElements elements and rebuilds at most
// kMaxArrayBytes bytes (or one element, when a single element is larger); a longer request is
// answered with its first elements, and the reply's "length" says how many. The same bound applies to an array type asked for whole.
//
// Concurrency: the handlers run on several worker threads at once, after the recording has
// ended; the lookups take the block trees' locks themselves, and nothing here keeps state.
//
//===----------------------------------------------------------------------------------------===//
#include "display/server/routes.h"

#include "display/views/identifiers.h"
#include "display/views/type_views.h"
#include "display/views/value_views.h"
#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "tolvan/metadata.h"

#include <algorithm>
#include <string>

namespace tolvan::server {

using llvm::json::Object;
using llvm::json::Value;

namespace {

// Far more than a viewer shows at once; an int array at the element bound is a reply of about
// 700 KB.
constexpr uint32_t kMaxArrayElements = uint32_t{1} << 14;
constexpr uint64_t kMaxArrayBytes = uint64_t{1} << 18;

/// The success-false answer of a lookup that found nothing to show.
int replyFailure(HttpResponse &response, llvm::StringRef message) {
  return replyJson(response, {200, Object{{"success", false}, {"message", message.str()}}});
}

int replyCheckCodeInvalid(HttpResponse &response) {
  return replyJson(response, {422, "checkCode invalid"});
}

int replyNotRecorded(HttpResponse &response) {
  return replyJson(response, {201, "memory have not record"});
}

// A rebuilt value, or the not-recorded answer where nothing could be rebuilt (null), or the
// short-read answer where the bytes were shorter than the type says.
int replyRebuilt(HttpResponse &response, llvm::function_ref<Value()> rebuild) {
  Value value = nullptr;
  if (!readWithoutStopping(rebuild, value))
    return replyShortRead(response);
  if (value.kind() == Value::Null)
    return replyNotRecorded(response);
  return replyJson(response, {200, std::move(value)});
}

bool decodeBlock(const std::string &text, MemoryBlock &block) {
  return decodeMemoryHandle(MemoryHandle, text, block);
}

bool decodeType(const std::string &text, const TypeDesc *&type) {
  uint64_t address;
  if (!decodeHandle(TypeHandle, text, address))
    return false;
  type = reinterpret_cast<const TypeDesc *>(address);
  return true;
}

/// `length` elements of `element` at `address` as they were at `moment`, cut to the bounds of
/// an array reply; null when the bytes could not be rebuilt.
Value arrayAtMoment(const MemoryBlock &block, uint64_t address, const TypeDesc *element,
                    uint32_t length, uint64_t moment) {
  uint64_t elementBytes = element->sizeBits >> 3;
  uint64_t fit = elementBytes == 0 ? length : std::max<uint64_t>(1, kMaxArrayBytes / elementBytes);
  auto listed = static_cast<uint32_t>(std::min<uint64_t>({length, fit, kMaxArrayElements}));
  // Below the bounds the product of the element's bits and the length fits in 32 bits, so the
  // size rebuilt covers every element that the array reader takes.
  ArrayTypeDesc array{{TypeKind::Array, element->sizeBits * listed}, element, listed};
  ValueRequest value{block, address, array.header.sizeBits >> 3, moment, &array.header};
  return valueAtMomentToJSON(value);
}

} // namespace

int fetchMemoryInfo(const HttpRequest &request, HttpResponse &response) {
  uint64_t address, time;
  if (!getParam(request, response, "address", address) ||
      !getParam(request, response, "time", time))
    return response.status;
  MemoryBlock block = findBlockAtMoment(address, time);
  if (block.kind == Unknown)
    return replyFailure(response, "memory is not recorded");
  bool region = block.kind == MappedRegion;
  return replyJson(response,
                   {200, Object{{"success", true},
                                {"memoryInfo", encodeMemoryHandle(MemoryHandle, block)},
                                {"startMoment", region ? uint64_t{0} : block.birthMoment},
                                {"endMoment", region ? kNoMoment : block.deathMoment}}});
}

int fetchPointeeInfo(const HttpRequest &request, HttpResponse &response) {
  std::string memoryInfo, typePointer;
  uint64_t address;
  if (!getParam(request, response, "memoryInfo", memoryInfo) ||
      !getParam(request, response, "address", address) ||
      !getParam(request, response, "typePointer", typePointer))
    return response.status;
  MemoryBlock block;
  const TypeDesc *type;
  if (!decodeBlock(memoryInfo, block) || !decodeType(typePointer, type))
    return replyCheckCodeInvalid(response);
  if (!type)
    return replyFailure(response, "type is empty");

  const TypeDesc *under = layoutType(type);
  BuiltinKind id = under && under->kind == TypeKind::Basic
                       ? reinterpret_cast<const BasicTypeDesc *>(under)->builtinKind
                       : BuiltinKind::FirstOpenCLImage;
  bool incomplete =
      !under || (under->kind == TypeKind::Basic && id == BuiltinKind::Void) ||
      (under->kind == TypeKind::Record &&
       !reinterpret_cast<const RecordTypeDesc *>(under)->recordDecl) ||
      (under->kind == TypeKind::Pointer &&
       !reinterpret_cast<const PointerTypeDesc *>(under)->pointee);
  if (incomplete)
    return replyFailure(response, "type is not complete definition");

  // Counted from an address inside the block, in 64 bits: one outside it (or a cut to 32 bits)
  // made a count of the distance to somewhere else.
  uint64_t size = under->sizeBits >> 3;
  if (address < block.start || address > block.end || size > block.end - address)
    return replyFailure(response, "memory size abnormal");
  uint64_t remaining = block.end - address;

  bool maybeString = under->kind == TypeKind::Basic && isTextCharacter(id);
  return replyJson(
      response,
      {200, Object{{"success", true},
                   {"address", address},
                   {"underType", encodeHandle(TypeHandle, reinterpret_cast<uint64_t>(under))},
                   {"isCompleteDefinition", true},
                   {"maybeString", maybeString},
                   {"maxArrLen", static_cast<int64_t>(size == 0 ? 0 : remaining / size)},
                   {"isStruct", under->kind == TypeKind::Record}}});
}

int fetchPointer(const HttpRequest &request, HttpResponse &response) {
  std::string memoryInfo, typePointer;
  uint64_t address, time;
  if (!getParam(request, response, "memoryInfo", memoryInfo) ||
      !getParam(request, response, "address", address) ||
      !getParam(request, response, "typePointer", typePointer) ||
      !getParam(request, response, "time", time))
    return response.status;
  MemoryBlock block;
  const TypeDesc *type;
  if (!decodeBlock(memoryInfo, block) || !decodeType(typePointer, type))
    return replyCheckCodeInvalid(response);
  // A value without a type has no size to rebuild: there is nothing to show, as for memory that
  // was not recorded.
  if (!type)
    return replyNotRecorded(response);

  const TypeDesc *shape = withoutTypedefs(type);
  const auto *array = shape && shape->kind == TypeKind::Array
                          ? reinterpret_cast<const ArrayTypeDesc *>(shape)
                          : nullptr;
  return replyRebuilt(response, [&]() -> Value {
    if (array && (array->length > kMaxArrayElements || (shape->sizeBits >> 3) > kMaxArrayBytes))
      return arrayAtMoment(block, address, array->element, array->length, time);
    return valueAtMomentToJSON({block, address, type->sizeBits >> 3, time, type});
  });
}

int fetchArray(const HttpRequest &request, HttpResponse &response) {
  std::string memoryInfo, typePointer;
  uint64_t address, time;
  uint32_t len; // an array's length is 32 bits: a longer one is refused, not cut
  if (!getParam(request, response, "memoryInfo", memoryInfo) ||
      !getParam(request, response, "address", address) ||
      !getParam(request, response, "len", len) ||
      !getParam(request, response, "typePointer", typePointer) ||
      !getParam(request, response, "time", time))
    return response.status;
  MemoryBlock block;
  const TypeDesc *type;
  if (!decodeBlock(memoryInfo, block) || !decodeType(typePointer, type))
    return replyCheckCodeInvalid(response);
  if (!type)
    return replyNotRecorded(response);
  return replyRebuilt(response, [&] { return arrayAtMoment(block, address, type, len, time); });
}

int fetchString(const HttpRequest &request, HttpResponse &response) {
  std::string memoryInfo;
  uint64_t address, time;
  if (!getParam(request, response, "memoryInfo", memoryInfo) ||
      !getParam(request, response, "address", address) ||
      !getParam(request, response, "time", time))
    return response.status;
  MemoryBlock block;
  if (!decodeBlock(memoryInfo, block))
    return replyCheckCodeInvalid(response);
  return replyJson(response, {200, stringAtMomentToJSON(block, address, time)});
}

} // namespace tolvan::server
