#include "display/views/call_tree_text.h"

#include "display/views/frame_view.h"
#include "display/views/identifiers.h"
#include "display/views/value_views.h"
#include "recorder/memory_blocks.h"
#include "store/shared_record.h"

#include "llvm/ADT/StringExtras.h"

#include <algorithm>
#include <cctype>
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

const TypeDesc *layoutType(const TypeDesc *type) {
  while (type) {
    if (type->kind == TypeKind::Typedef)
      type = reinterpret_cast<const TypedefTypeDesc *>(type)->typedefDecl->underlyingType;
    else if (type->kind == TypeKind::Enum)
      type = reinterpret_cast<const EnumTypeDesc *>(type)->enumDecl->underlyingType;
    else
      break;
  }
  return type;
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


// The character types whose pointers are shown as text. Not unsigned char nor char8_t, which
// are taken as bytes.
bool isTextCharacter(const TypeDesc *type) {
  if (type->kind != TypeKind::Basic)
    return false;
  switch (builtinOf(type)) {
  case BuiltinKind::CharUnsigned:
  case BuiltinKind::WCharUnsigned:
  case BuiltinKind::Char16:
  case BuiltinKind::Char32:
  case BuiltinKind::CharSigned:
  case BuiltinKind::SChar:
  case BuiltinKind::WCharSigned:
    return true;
  default:
    return false;
  }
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
  const TypeDesc *layout = layoutType(type);
  if (!layout || isIncompleteType(layout)) {
    os << '*';
    return;
  }
  MemoryBlock block = findBlockAtMoment(address, moment);
  uint64_t size = type->sizeBits / 8;
  // Written so that an address near the top of the address space cannot wrap around.
  if (block.kind == Unknown || address > block.end || size > block.end - address) {
    os << '*';
    return;
  }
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

void writeFrameLine(llvm::raw_ostream &os, uint32_t index) {
  Value frameValue = frameToJSON(index);
  const Object &frame = *frameValue.getAsObject();
  const Value *thisPointer = frame.get("thisPointer");
  if (thisPointer && thisPointer->getAsObject())
    os << "*->";
  writeNameOrNone(os, frame, "funcName");

  os << '(';
  uint64_t start = unsignedOfJson(frame.get("startMoment"));
  if (const Array *args = frame.getArray("args"))
    for (size_t i = 0; i < args->size(); ++i) {
      if (i != 0)
        os << ", ";
      if (const Object *arg = (*args)[i].getAsObject())
        if (const Value *v = arg->get("value"))
          printValueText(os, *v, start, 1);
    }
  os << ')';

  if (frame.getBoolean("aborted").getValueOr(false)) {
    os << " Aborted\n";
    return;
  }
  if (const Value *result = frame.get("retValue")) {
    const Object *r = result->getAsObject();
    bool isVoid = r && r->getString("type") == llvm::StringRef("basic") &&
                  r->getString("kind") == llvm::StringRef("void");
    if (!isVoid) {
      os << " => ";
      printValueText(os, *result, unsignedOfJson(frame.get("endMoment")), 1);
    }
  }
  os << '\n';
}

} // namespace

void printCallTree(llvm::raw_ostream &os, uint32_t index, uint32_t depth) {
  struct Pending {
    uint32_t frame;
    uint32_t depth;
  };
  // The frames still to be written, the next one last. A frame's children are pushed newest
  // first, as their sibling links give them, so the oldest comes off first and each subtree is
  // written whole before its next sibling.
  std::vector<Pending> pending{{index, depth}};
  Indenter indenter;
  SharedRecord &record = *sharedRecord;
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    indenter.write(os, next.depth);
    os << "- ";
    writeFrameLine(os, next.frame);
    for (uint32_t child = record.frame(next.frame).lastChild; child != kNoIndex;
         child = record.frame(child).prevSibling)
      pending.push_back({child, next.depth + 1});
  }
}

} // namespace tolvan
