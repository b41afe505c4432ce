//===- display/server/frame_routes.cpp - Frame and declaration routes ------------------------===//
//
// The routes through which the viewer walks the call tree and the declarations. Frames are
// indices into the frame pool; declarations travel as DeclHandle identifiers, which the decoder
// has checked against the process's own records before anything is read through them.
//
// A frame's parent was pushed before it, so the stack follows parents only while they point at
// an older frame (a smaller index). Its earlier sibling and earlier call of the same function are
// linked by exchange when the frame is pushed, so where threads push at once a chain runs in the
// order of the exchanges, which need not be that of the indices: those walks take at most as many
// steps as there are frames instead, whatever the pool holds.
//
// Concurrency: the handlers run on several worker threads at once, after the recording has
// ended. They read the frame pool and the function slots without locks (nothing pushes frames
// any more) and keep no state.
//
//===----------------------------------------------------------------------------------------===//
#include "display/server/routes.h"

#include "display/views/decl_views.h"
#include "display/views/frame_view.h"
#include "display/views/identifiers.h"
#include "display/views/value_views.h"
#include "recorder/calls/module_linking.h"
#include "store/shared_record.h"

#include <algorithm>
#include <vector>

namespace tolvan::server {

using llvm::json::Array;
using llvm::json::Object;
using llvm::json::Value;

namespace {

/// Frame objects in one children or instances reply. A function called in a loop can have
/// millions of recorded calls, and each frame object carries its values; past this many the
/// reply lists the oldest ones and says how many there are in all.
constexpr uint32_t kMaxListedFrames = 1000;

uint32_t frameCount() { return sharedRecord->frames.countRelaxed(); }

/// Reads "id" and checks it against the frame pool; false when the reply has been sent.
bool getFrameId(const HttpRequest &request, HttpResponse &response, uint32_t &id) {
  if (!getParam(request, response, "id", id))
    return false;
  if (id >= frameCount()) {
    replyJson(response, {404, "frame id invalid"});
    return false;
  }
  return true;
}

/// Reads "pointer" as a declaration identifier; false when the reply has been sent.
bool getDecl(const HttpRequest &request, HttpResponse &response, const DeclDesc *&decl) {
  std::string text;
  if (!getParam(request, response, "pointer", text))
    return false;
  uint64_t address;
  if (!decodeHandle(DeclHandle, text, address)) {
    replyJson(response, {422, "checkCode invalid"});
    return false;
  }
  decl = reinterpret_cast<const DeclDesc *>(address);
  return true;
}

/// The frames of a newest-first chain that starts at `newest` and continues through `next`,
/// as {"count": all frames of the chain, "frames": the oldest kMaxListedFrames of them as frame
/// objects, oldest first}. The chain ends at a link outside the pool, or after as many frames as
/// the pool holds.
template <typename Next> Value frameListToJSON(uint32_t newest, Next next) {
  uint32_t count = frameCount();
  auto step = [&](uint32_t index) {
    uint32_t older = next(sharedRecord->frame(index));
    return older < count ? older : kNoIndex;
  };
  uint32_t total = 0;
  for (uint32_t i = newest < count ? newest : kNoIndex; i != kNoIndex && total < count; i = step(i))
    ++total;

  // The oldest frames are the last ones of the chain: skip the newer ones, collect the rest.
  std::vector<uint32_t> listed;
  listed.reserve(std::min(total, kMaxListedFrames));
  uint32_t skip = total > kMaxListedFrames ? total - kMaxListedFrames : 0;
  uint32_t left = total;
  for (uint32_t i = newest < count ? newest : kNoIndex; left != 0; i = step(i), --left) {
    if (skip != 0)
      --skip;
    else
      listed.push_back(i);
  }
  Array frames;
  frames.reserve(listed.size());
  for (auto it = listed.rbegin(); it != listed.rend(); ++it)
    frames.push_back(frameToJSON(*it));
  return Object{{"count", total}, {"frames", std::move(frames)}};
}

/// 200 with what `build` gives, or the short-read answer.
int replyFrames(HttpResponse &response, llvm::function_ref<Value()> build) {
  Value reply = nullptr;
  if (!readWithoutStopping(build, reply))
    return replyShortRead(response);
  return replyJson(response, {200, std::move(reply)});
}

} // namespace

int fetchTFrame(const HttpRequest &request, HttpResponse &response) {
  uint32_t id;
  if (!getFrameId(request, response, id))
    return response.status;
  return replyFrames(response, [id] { return frameToJSON(id); });
}

int fetchStack(const HttpRequest &request, HttpResponse &response) {
  uint32_t id;
  if (!getFrameId(request, response, id))
    return response.status;
  std::vector<uint32_t> ancestors;
  // Parents are older than their children, so the chain strictly descends to the root.
  for (uint32_t current = id; current != 0;) {
    uint32_t parent = sharedRecord->frame(current).parent;
    if (parent >= current)
      break;
    ancestors.push_back(parent);
    current = parent;
  }
  Array list;
  list.reserve(ancestors.size());
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
    list.push_back(*it);
  return replyJson(response, {200, std::move(list)});
}

int fetchChildren(const HttpRequest &request, HttpResponse &response) {
  uint32_t id;
  if (!getFrameId(request, response, id))
    return response.status;
  return replyFrames(response, [id] {
    return frameListToJSON(sharedRecord->frame(id).lastChild,
                           [](const TFrame &f) -> uint32_t { return f.prevSibling; });
  });
}

int fetchCalledInstance(const HttpRequest &request, HttpResponse &response) {
  const DeclDesc *decl;
  if (!getDecl(request, response, decl))
    return response.status;
  // The null declaration has no kind to read; it is no function either.
  if (!decl || decl->kind != DeclKind::FunctionDecl)
    return replyJson(response, {422, "decl is not functionDecl"});
  const FuncBox *box = reinterpret_cast<const FunctionDecl *>(decl)->box;
  uint32_t newest = kNoIndex;
  if (const FunctionSlot *slot = box ? sharedSlotOf(box) : nullptr)
    newest = static_cast<uint32_t>(slot->lastFrame);
  return replyFrames(response, [newest] {
    return frameListToJSON(newest, [](const TFrame &f) -> uint32_t { return f.prevSameFunction; });
  });
}

int fetchDecl(const HttpRequest &request, HttpResponse &response) {
  const DeclDesc *decl;
  if (!getDecl(request, response, decl))
    return response.status;
  return replyJson(response, {200, declToJSON(decl)});
}

} // namespace tolvan::server
