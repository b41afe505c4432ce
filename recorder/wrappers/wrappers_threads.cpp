// Wrappers of the POSIX thread functions that change a synchronisation object or store a
// thread's result: the whole object is recorded as written by the call.
#include "glibc_sizes.h"
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"

namespace tolvan {

static_assert(sizeof(pthread_mutex_t) == kGlibcMutexBytes);
static_assert(sizeof(pthread_cond_t) == kGlibcCondBytes);
static_assert(sizeof(pthread_barrier_t) == kGlibcBarrierBytes);
static_assert(sizeof(pthread_once_t) == kGlibcOnceBytes);

int wrapPthreadMutexLock(pthread_mutex_t *mutex) {
  int result = pthread_mutex_lock(mutex);
  recordFilled(mutex, kGlibcMutexBytes);
  return result;
}

int wrapPthreadMutexUnlock(pthread_mutex_t *mutex) {
  int result = pthread_mutex_unlock(mutex);
  recordFilled(mutex, kGlibcMutexBytes);
  return result;
}

int wrapPthreadCondSignal(pthread_cond_t *cond) {
  int result = pthread_cond_signal(cond);
  recordFilled(cond, kGlibcCondBytes);
  return result;
}

// Both objects change: the condition variable is recorded first, then the mutex, each at its
// own moment; if the first record spends the memory budget, the second takes its moment and
// records nothing.
int wrapPthreadCondWait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
  int result = pthread_cond_wait(cond, mutex);
  recordFilled(cond, kGlibcCondBytes);
  recordFilled(mutex, kGlibcMutexBytes);
  return result;
}

int wrapPthreadOnce(pthread_once_t *control, void (*init)()) {
  int result = pthread_once(control, init);
  recordFilled(control, kGlibcOnceBytes);
  return result;
}

int wrapPthreadBarrierInit(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                           unsigned count) {
  int result = pthread_barrier_init(barrier, attr, count);
  recordFilled(barrier, kGlibcBarrierBytes);
  return result;
}

int wrapPthreadBarrierWait(pthread_barrier_t *barrier) {
  int result = pthread_barrier_wait(barrier);
  recordFilled(barrier, kGlibcBarrierBytes);
  return result;
}

int wrapPthreadBarrierDestroy(pthread_barrier_t *barrier) {
  int result = pthread_barrier_destroy(barrier);
  recordFilled(barrier, kGlibcBarrierBytes);
  return result;
}

// The thread's return value goes to the caller's variable, when it gave one.
int wrapPthreadJoin(pthread_t thread, void **result) {
  int status = pthread_join(thread, result);
  recordFilled(result, sizeof(void *));
  return status;
}

} // namespace tolvan
