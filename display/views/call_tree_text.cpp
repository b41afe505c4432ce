#include "display/views/call_tree_text.h"

#include "display/views/identifiers.h"
#include "display/views/json_text.h"
#include "display/views/known_records.h"
#include "display/views/type_views.h"
#include "display/views/value_views.h"
#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "store/shared_record.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvan {

using llvm::json::Array;
using llvm::json::Object;
using llvm::json::Value;

uint64_t unsignedOfJson(const Value *v) {
  if (!v)
    return 0;
  if (llvm::Optional<uint64_t> u = v->getAsUINT64())
    return *u;
  if (llvm::Optional<double> d = v->getAsNumber())
    if (*d >= 0 && *d < 18446744073709551616.0)
      return static_cast<uint64_t>(*d);
  return 0;
}

bool isIncompleteType(const TypeDesc *type) {
  switch (type->kind) {
  case TypeKind::Basic:
    return reinterpret_cast<const BasicTypeDesc *>(type)->builtinKind == BuiltinKind::Void;
  case TypeKind::Record:
    return reinterpret_cast<const RecordTypeDesc *>(type)->recordDecl == nullptr;
  case TypeKind::Pointer:
    return reinterpret_cast<const PointerTypeDesc *>(type)->pointee == nullptr;
  default:
    return false;
  }
}

namespace {

void writeNameOrNone(llvm::raw_ostream &os, const Object &object, llvm::StringRef key) {
  if (llvm::Optional<llvm::StringRef> name = object.getString(key))
    os << *name;
  else
    os << "None";
}

// A member as compact JSON. Booleans and non-negative integers, by far the most frequent, are
// written directly; the writer gives the same text for them. (A double never takes that road:
// the writer keeps the sign of -0.)
void writeCompact(llvm::raw_ostream &os, const Value *v) {
  if (!v)
    return;
  if (llvm::Optional<bool> b = v->getAsBoolean()) {
    os << (*b ? "true" : "false");
    return;
  }
  if (llvm::Optional<uint64_t> u = v->getAsUINT64()) {
    os << *u;
    return;
  }
  os << *v;
}

void writeChar(llvm::raw_ostream &os, const Value *v) {
  int64_t c = 0;
  if (v) {
    if (llvm::Optional<int64_t> i = v->getAsInteger())
      c = *i;
    else if (llvm::Optional<uint64_t> u = v->getAsUINT64())
      c = static_cast<int64_t>(*u);
  }
  auto byte = static_cast<unsigned char>(c);
  if (std::isprint(byte)) {
    char text[3] = {'\'', static_cast<char>(byte), '\''};
    os.write(text, 3);
    return;
  }
  os << "'0x" << llvm::toHex(llvm::StringRef(reinterpret_cast<const char *>(&byte), 1)) << '\'';
}


BuiltinKind builtinOf(const TypeDesc *type) {
  return reinterpret_cast<const BasicTypeDesc *>(type)->builtinKind;
}


bool isTextCharacter(const TypeDesc *type) {
  return type->kind == TypeKind::Basic && isTextCharacter(builtinOf(type));
}

// The steps that decide whether the pointee of `type` at a non-null `address` is shown: false,
// with "*" written, where it is not; otherwise `block` is where it lay at the moment.
bool pointeeShown(llvm::raw_ostream &os, const TypeDesc *type, uint64_t address, uint64_t moment,
                  MemoryBlock &block) {
  const TypeDesc *layout = layoutType(type);
  if (!layout || isIncompleteType(layout)) {
    os << '*';
    return false;
  }
  block = findBlockAtMoment(address, moment);
  uint64_t size = type->sizeBits / 8;
  // Written so that an address near the top of the address space cannot wrap around.
  if (block.kind == Unknown || address > block.end || size > block.end - address) {
    os << '*';
    return false;
  }
  return true;
}

void writePointer(llvm::raw_ostream &os, const Object &pointer, uint64_t moment, uint32_t budget) {
  uint64_t address = unsignedOfJson(pointer.get("address"));
  if (address == 0) {
    os << "0x0";
    return;
  }
  if (budget == 0) {
    os << '*';
    return;
  }
  uint64_t typeAddress = 0;
  llvm::Optional<llvm::StringRef> handle = pointer.getString("baseType");
  if (!handle || !decodeHandle(TypeHandle, *handle, typeAddress) || typeAddress == 0) {
    os << '*';
    return;
  }
  const auto *type = reinterpret_cast<const TypeDesc *>(typeAddress);
  MemoryBlock block;
  if (pointeeShown(os, type, address, moment, block))
    printPointerText(os, block, address, type, moment, budget);
}

} // namespace

void printValueText(llvm::raw_ostream &os, const Value &value, uint64_t moment, uint32_t budget) {
  const Object *object = value.getAsObject();
  if (!object)
    return;
  llvm::Optional<llvm::StringRef> type = object->getString("type");
  if (!type)
    return;

  if (*type == "basic") {
    llvm::Optional<llvm::StringRef> kind = object->getString("kind");
    if (kind && *kind == "void")
      os << "void";
    else if (kind && *kind == "char")
      writeChar(os, object->get("value"));
    else
      writeCompact(os, object->get("value"));
  } else if (*type == "enum" || *type == "string") {
    writeCompact(os, object->get("value"));
  } else if (*type == "array") {
    os << '[';
    if (const Array *elements = object->getArray("elements"))
      for (size_t i = 0; i < elements->size(); ++i) {
        if (i != 0)
          os << ", ";
        printValueText(os, (*elements)[i], moment, budget);
      }
    os << ']';
  } else if (*type == "record") {
    writeNameOrNone(os, *object, "name");
    os << " {";
    if (const Array *members = object->getArray("members"))
      for (size_t i = 0; i < members->size(); ++i) {
        if (i != 0)
          os << ", ";
        const Object *member = (*members)[i].getAsObject();
        if (!member) {
          os << "None=";
          continue;
        }
        writeNameOrNone(os, *member, "name");
        os << '=';
        if (const Value *v = member->get("value"))
          printValueText(os, *v, moment, budget);
      }
    os << '}';
  } else if (*type == "pointer") {
    writePointer(os, *object, moment, budget);
  } else if (*type == "function") {
    writeNameOrNone(os, *object, "mangleName");
  }
}

void printPointerText(llvm::raw_ostream &os, const MemoryBlock &block, uint64_t address,
                      const TypeDesc *pointee, uint64_t moment, uint32_t budget) {
  const TypeDesc *layout = layoutType(pointee);
  if (layout && isTextCharacter(layout)) {
    Value text = stringAtMomentToJSON(block, address, moment);
    os << '&';
    writeCompact(os, text.getAsObject()->get("value"));
    return;
  }
  ValueRequest request{block, address, pointee->sizeBits / 8, moment, pointee};
  Value rebuilt = valueAtMomentToJSON(request);
  if (rebuilt.kind() == Value::Null) {
    os << '*';
    return;
  }
  os << '&';
  printValueText(os, rebuilt, moment, budget - 1);
}

namespace {

// Two spaces per level. Deep lines are written from one run of spaces, grown as needed up to a
// cap, so that indenting costs a few writes per line however deep the tree is.
class Indenter {
public:
  void write(llvm::raw_ostream &os, uint32_t depth) {
    uint64_t width = 2 * uint64_t{depth};
    if (spaces.size() < width && spaces.size() < kCap)
      spaces.assign(std::min<uint64_t>(std::max<uint64_t>(width, 2 * spaces.size()), kCap), ' ');
    while (width != 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(width, spaces.size()));
      os.write(spaces.data(), n);
      width -= n;
    }
  }

private:
  static constexpr uint64_t kCap = uint64_t{1} << 20;
  std::string spaces = std::string(64, ' ');
};

// A metadata string as the views' JSON string holds it: null as the empty text, ill-formed
// UTF-8 repaired.
void writeMetadataText(llvm::raw_ostream &os, const char *text) {
  llvm::StringRef ref = text ? llvm::StringRef(text) : llvm::StringRef();
  if (llvm::json::isUTF8(ref))
    os << ref;
  else
    os << llvm::json::fixUTF8(ref);
}

// The text of values read off their recorded bytes: what printValueText writes for the value
// objects that the value views make of the same bytes, without the objects and without any
// identifier. The readers follow valueToJSON step by step, so the bytes taken, the short-read
// stop and the diagnostic of an id without a reader are the same. A pointer's text is left
// open while the values are read and written when the text is: as with the objects, the
// pointees are rebuilt only after every value of the piece has been read, in the order of the
// text.
class ValueText {
public:
  struct Pointer {
    size_t offset; // where its text goes
    uint64_t address;
    const TypeDesc *pointee;
  };

  ValueText() : os(text) {}
  ValueText(const ValueText &) = delete;
  ValueText &operator=(const ValueText &) = delete;

  void clear() {
    text.clear();
    pointers.clear();
  }

  /// valueToJSON's reading; true for a basic value of kind "void".
  bool read(ValueCursor &c, const TypeDesc *type) {
    type = typeToRead(c, type);
    if (!type)
      return false;
    switch (type->kind) {
    case TypeKind::Basic:
      return readBasic(c, type);
    case TypeKind::Pointer:
      readPointer(c, reinterpret_cast<const PointerTypeDesc *>(type)->pointee);
      return false;
    case TypeKind::Function:
      // As functionValue: the box's address is where the cursor stands, and nothing is taken.
      if (const FunctionDecl *decl = functionDeclAt(reinterpret_cast<uint64_t>(c.cursor)))
        writeMetadataText(os, decl->mangleName);
      else
        os << "unknown function";
      return false;
    case TypeKind::Record:
      readRecord(c, type);
      return false;
    case TypeKind::Enum:
      readEnum(c, type);
      return false;
    case TypeKind::Array:
      readArray(c, type);
      return false;
    case TypeKind::Typedef:
      break;
    }
    return false;
  }

  /// pointerValueToJSON's reading.
  void readPointer(ValueCursor &c, const TypeDesc *pointee) {
    if (c.left() < 8) {
      PointerTypeDesc pointer{{TypeKind::Pointer, 64}, pointee};
      shortReadStop(&pointer.header);
    }
    uint64_t address;
    std::memcpy(&address, c.cursor, 8);
    c.cursor += 8;
    pointers.push_back({text.size(), address, pointee});
  }

  /// namedValueToJSON's "value"; true for a void value.
  bool readPassed(ValueCursor &c, const TypeDesc *type, ArgPassKind passKind) {
    switch (passKind) {
    case ArgPassKind::Indirect:
    case ArgPassKind::IndirectAliased:
      readPointer(c, type);
      return false;
    case ArgPassKind::Ignore:
      os << "void";
      return true;
    default:
      return read(c, type);
    }
  }

  void separate() { os << ", "; }

  llvm::SmallString<128> text;
  llvm::raw_svector_ostream os;
  llvm::SmallVector<Pointer, 4> pointers;

private:
  bool readBasic(ValueCursor &c, const TypeDesc *type) {
    Value scalar = nullptr;
    if (!basicScalarToJSON(c, type, scalar)) {
      printValueText(os, basicValueToJSON(c, type), 0, 0);
      return false;
    }
    llvm::StringRef kind = builtinName(builtinOf(type));
    if (kind == "void") {
      os << "void";
      return true;
    }
    if (kind == "char")
      writeChar(os, &scalar);
    else
      writeCompact(os, &scalar);
    return false;
  }

  void readRecord(ValueCursor &c, const TypeDesc *type) {
    const uint8_t *start = c.cursor;
    auto at = [start](uint64_t offset) {
      return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(start) + offset);
    };
    const RecordDecl *decl = reinterpret_cast<const RecordTypeDesc *>(type)->recordDecl;
    // Without a definition the views give the string "unknown record", which writes nothing.
    if (decl) {
      writeMetadataText(os, decl->header.name);
      os << " {";
      for (uint64_t i = 0; decl->fields && i < decl->fieldCount; ++i) {
        if (i != 0)
          separate();
        const FieldDecl &field = *decl->fields[i];
        c.cursor = at(field.bitOffset / 8);
        writeMetadataText(os, field.header.name);
        os << '=';
        if (field.bitOffset % 8 == 0 && field.type && field.bitWidth == field.type->sizeBits)
          read(c, field.type);
        else
          printValueText(os, bitFieldValue(c, field), 0, 0);
      }
      os << '}';
    }
    c.cursor = at(type->sizeBits >> 3);
  }

  void readEnum(ValueCursor &c, const TypeDesc *type) {
    uint64_t n = type->sizeBits >> 3;
    uint64_t v = 0;
    std::memcpy(&v, c.cursor, std::min<uint64_t>(n, 8));
    c.cursor += n;
    const EnumDecl *decl = reinterpret_cast<const EnumTypeDesc *>(type)->enumDecl;
    for (uint64_t i = 0; decl->enumerators && i < decl->enumeratorCount; ++i)
      if (decl->enumerators[i]->value == v) {
        os << jsonText(decl->enumerators[i]->header.name);
        return;
      }
    os << v;
  }

  void readArray(ValueCursor &c, const TypeDesc *type) {
    const auto &t = *reinterpret_cast<const ArrayTypeDesc *>(type);
    os << '[';
    for (uint32_t i = 0; i < t.length; ++i) {
      if (i != 0)
        separate();
      read(c, t.element);
    }
    os << ']';
  }
};

// Writes the call tree straight from the frame records and their value packs. What it keeps
// grows with the depth of the tree, never with its size: a frame's children are taken from its
// sibling list a segment at a time (see `expand`).
class CallTreeWriter {
public:
  explicit CallTreeWriter(llvm::raw_ostream &os) : os(os) {}

  void run(uint32_t index, uint32_t depth) {
    pending.push_back({index, depth, 0});
    SharedRecord &record = *sharedRecord;
    while (!pending.empty()) {
      Pending next = pending.back();
      pending.pop_back();
      if (next.frame == kNoIndex) {
        uint32_t mark = marks.back();
        marks.pop_back();
        if (next.marksLeft > 1)
          pending.push_back({kNoIndex, next.depth, next.marksLeft - 1});
        pushSiblings(mark, kSegment, next.depth);
        continue;
      }
      indenter.write(os, next.depth);
      os << "- ";
      writeFrameLine(next.frame);
      expand(record.frame(next.frame).lastChild, next.depth + 1);
    }
  }

private:
  // The frames still to be written, the next one last. A frame's children are pushed newest
  // first, as their sibling links give them, so the oldest comes off first and each subtree is
  // written whole before its next sibling. An entry with no frame stands for the next newer
  // segment of a long sibling list, whose newest child is the top of `marks`.
  struct Pending {
    uint32_t frame;
    uint32_t depth;
    uint32_t marksLeft; // of the list's segments, for an entry with no frame
  };
  static constexpr uint32_t kSegment = 4096;

  // Pushes up to `limit` siblings from `child` on along the prevSibling links; gives where the
  // list goes on, kNoIndex at its end.
  uint32_t pushSiblings(uint32_t child, uint32_t limit, uint32_t depth) {
    SharedRecord &record = *sharedRecord;
    for (; child != kNoIndex && limit != 0; --limit, child = record.frame(child).prevSibling)
      pending.push_back({child, depth, 0});
    return child;
  }

  // Pushes the children that start with `newest`. A list longer than a segment is walked once
  // to mark where each segment of kSegment children starts; only its oldest segment is pushed
  // now, each newer one when the older ones have been written.
  void expand(uint32_t newest, uint32_t depth) {
    size_t base = pending.size();
    uint32_t rest = pushSiblings(newest, kSegment, depth);
    if (rest == kNoIndex)
      return;
    pending.resize(base);
    SharedRecord &record = *sharedRecord;
    uint32_t segments = 0, segmentStart = newest;
    for (uint32_t child = newest, n = 0; child != kNoIndex; child = record.frame(child).prevSibling) {
      if (n++ % kSegment == 0) {
        if (segments++ != 0)
          marks.push_back(segmentStart);
        segmentStart = child;
      }
    }
    pending.push_back({kNoIndex, depth, segments - 1});
    pushSiblings(segmentStart, kSegment, depth);
  }

  void writeFrameLine(uint32_t index) {
    const TFrame &frame = sharedRecord->frame(index);
    const CallExpr &call = *frame.callExpr;
    const FunctionDecl *decl = call.callee ? call.callee->decl : nullptr;
    result.clear();
    args.clear();
    bool method = false, voidResult = false;
    if (decl) {
      // Read in the pack's order, as frameToJSON reads it: result, object, arguments.
      const auto &type = *reinterpret_cast<const FunctionTypeDesc *>(decl->type);
      const uint8_t *pack = sharedRecord->valueBytes.element(frame.valueOffset);
      ValueCursor c{pack, pack + call.valueSize};
      voidResult = result.readPassed(c, type.retType, type.retPassKind);
      const ParamType *entries = type.params;
      uint64_t entryCount = type.params ? type.paramCount : 0;
      if (decl->classRef) {
        method = true;
        ValueText object;
        object.readPointer(c, decl->classRef->classType);
        if (entryCount != 0) {
          ++entries;
          --entryCount;
        }
      }
      bool first = true;
      auto readArg = [&](const ParamType &entry) {
        if (!first)
          args.separate();
        first = false;
        args.readPassed(c, entry.type, entry.passKind);
      };
      if (entries && decl->params)
        for (uint64_t i = 0; i < decl->paramCount && i < entryCount; ++i)
          readArg(entries[i]);
      for (uint64_t i = 0; call.extraArgs && i < call.extraArgCount; ++i)
        readArg(call.extraArgs[i]);
    }

    if (method)
      os << "*->";
    writeMetadataText(os, decl ? decl->header.name : nullptr);
    os << '(';
    writeText(args, frame.startMoment, 1, 0);
    os << ')';
    if (frame.endMoment == kNoMoment) {
      os << " Aborted\n";
      return;
    }
    if (!voidResult) {
      os << " => ";
      writeText(result, frame.endMoment, 1, 0);
    }
    os << '\n';
  }

  // Writes `piece` with its pointers; `level` counts the pointees being written around it.
  void writeText(const ValueText &piece, uint64_t moment, uint32_t budget, size_t level) {
    size_t done = 0;
    for (const ValueText::Pointer &p : piece.pointers) {
      os.write(piece.text.data() + done, p.offset - done);
      done = p.offset;
      writePointerText(p, moment, budget, level);
    }
    os.write(piece.text.data() + done, piece.text.size() - done);
  }

  // writePointer's steps for a pointer read off the bytes.
  void writePointerText(const ValueText::Pointer &p, uint64_t moment, uint32_t budget,
                        size_t level) {
    if (p.address == 0) {
      os << "0x0";
      return;
    }
    if (budget == 0) {
      os << '*';
      return;
    }
    // The views would send the pointee type out as an identifier and read it back, which is
    // accepted, sealed or plain, only where it names a type of the metadata.
    uint64_t typeAddress = reinterpret_cast<uint64_t>(p.pointee);
    if (typeAddress == 0 || !isKnownRecord(TypeHandle, typeAddress)) {
      os << '*';
      return;
    }
    MemoryBlock block;
    if (!pointeeShown(os, p.pointee, p.address, moment, block))
      return;
    const TypeDesc *layout = layoutType(p.pointee);
    if (layout && isTextCharacter(layout)) {
      Value text = stringAtMomentToJSON(block, p.address, moment);
      os << '&';
      writeCompact(os, text.getAsObject()->get("value"));
      return;
    }
    // valueAtMomentToJSON's rebuild, into a buffer kept for the level.
    uint32_t size = p.pointee->sizeBits / 8;
    if (levels.size() <= level)
      levels.emplace_back(std::make_unique<Level>());
    Level &at = *levels[level];
    at.buffer.assign(size / 8 * 8 + 16, 0);
    MemorySpan span = recoverMemory(block, p.address, size, moment, at.buffer.data());
    if (span.size() < size) {
      os << '*';
      return;
    }
    ValueCursor c{span.begin, span.end};
    at.text.clear();
    at.text.read(c, p.pointee);
    os << '&';
    writeText(at.text, moment, budget - 1, level + 1);
  }

  struct Level {
    std::vector<uint8_t> buffer;
    ValueText text;
  };

  llvm::raw_ostream &os;
  Indenter indenter;
  std::vector<Pending> pending;
  std::vector<uint32_t> marks;
  ValueText args, result;
  std::vector<std::unique_ptr<Level>> levels;
};

} // namespace

void printCallTree(llvm::raw_ostream &os, uint32_t index, uint32_t depth) {
  CallTreeWriter(os).run(index, depth);
}

} // namespace tolvan
