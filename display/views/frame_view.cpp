#include "display/views/frame_view.h"

#include "display/views/decl_views.h"
#include "display/views/json_text.h"
#include "display/views/value_views.h"
#include "store/shared_record.h"

namespace tolvan {

using llvm::json::Array;
using llvm::json::Object;
using llvm::json::Value;

namespace {

// False exactly when the recorded parent is a call of the function that holds this frame's call
// site. Calls between the two that left no frame (frameless calls, a thread's start routine)
// make it true.
bool lostParent(uint32_t index, const TFrame &frame) {
  if (index == 0 || frame.parent == kNoIndex)
    return true;
  const CallExpr *parentCall = sharedRecord->frame(frame.parent).callExpr;
  return !parentCall || frame.callExpr->caller != parentCall->callee;
}

} // namespace

Value frameToJSON(uint32_t index) {
  const TFrame &frame = sharedRecord->frame(index);
  const CallExpr &call = *frame.callExpr;
  const FunctionDecl *decl = call.callee ? call.callee->decl : nullptr;

  Value retValue = nullptr, thisPointer = nullptr;
  Array args;
  if (decl) {
    const auto &type = *reinterpret_cast<const FunctionTypeDesc *>(decl->type);
    const uint8_t *pack = sharedRecord->valueBytes.element(frame.valueOffset);
    ValueCursor c{pack, pack + call.valueSize};

    // The reads follow the pack's layout, so their order is fixed: result, object, arguments.
    switch (type.retPassKind) {
    case ArgPassKind::Indirect:
    case ArgPassKind::IndirectAliased:
      retValue = pointerValueToJSON(c, type.retType);
      break;
    case ArgPassKind::Ignore:
      retValue = voidValue();
      break;
    default:
      retValue = valueToJSON(c, type.retType);
      break;
    }
    const ParamType *entries = type.params;
    uint64_t entryCount = type.params ? type.paramCount : 0;
    if (decl->classRef) {
      thisPointer = pointerValueToJSON(c, decl->classRef->classType);
      if (entryCount != 0) {
        ++entries;
        --entryCount;
      }
    }
    Value named = argsToJSON(c, entries, entryCount, decl->params, decl->paramCount, call.extraArgs,
                             call.extraArgCount);
    args = std::move(*named.getAsArray());
  }

  return Object{{"aborted", frame.endMoment == kNoMoment},
                {"args", std::move(args)},
                {"callExpr", callExprToJSON(call)},
                {"endMoment", frame.endMoment},
                {"funcName", jsonText(decl ? decl->header.name : nullptr)},
                {"id", index},
                {"lostParent", lostParent(index, frame)},
                {"parent", frame.parent},
                {"retValue", std::move(retValue)},
                {"startMoment", frame.startMoment},
                {"thisPointer", std::move(thisPointer)}};
}

} // namespace tolvan
