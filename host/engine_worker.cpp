// Single-job background worker thread.
#include "host/engine_worker.h"

#include <SDL.h>

#include <cstdlib>

namespace {

// Runs posted jobs one by one on a second thread, using a single slot guarded by one mutex and one
// condition. A submitter fills the slot and wakes the thread, which keeps the job pointer set
// until the job has returned, so a non-null job means queued or running. Waiters sleep on the same
// condition until the slot empties. Destroying the worker must be the last call on it, as it frees
// the record.
int engine_worker_body(void* data) {
  EngineWorker* worker = static_cast<EngineWorker*>(data);
  SDL_LockMutex(worker->mutex);
  for (;;) {
    if (worker->job) {
      if (worker->quit) break;
      EngineJob job = worker->job;
      void* argument = worker->argument;
      // The job runs unlocked, so others can query the worker meanwhile. A job must not submit to
      // or wait on its own worker: the slot it occupies would never empty.
      SDL_UnlockMutex(worker->mutex);
      job(argument);
      SDL_LockMutex(worker->mutex);
      worker->job = nullptr;
      worker->argument = nullptr;
      SDL_CondBroadcast(worker->condition);
    } else {
      if (worker->quit) break;
      SDL_CondWait(worker->condition, worker->mutex);
    }
  }
  SDL_UnlockMutex(worker->mutex);
  return 0;
}

// Accepts a partly built record, but no thread may still be using it.
void release(EngineWorker* worker) {
  if (worker->condition) SDL_DestroyCond(worker->condition);
  if (worker->mutex) SDL_DestroyMutex(worker->mutex);
  std::free(worker);
}

}  // namespace

EngineWorker* engine_worker_create() {
  if (SDL_GetCPUCount() < 2) return nullptr;
  // Zeroed memory gives an empty slot and a clear quit flag before the thread starts.
  EngineWorker* worker = static_cast<EngineWorker*>(std::calloc(1, sizeof(EngineWorker)));
  if (!worker) return nullptr;
  worker->mutex = SDL_CreateMutex();
  worker->condition = worker->mutex ? SDL_CreateCond() : nullptr;
  if (!worker->condition) {
    release(worker);
    return nullptr;
  }
  worker->thread = SDL_CreateThread(engine_worker_body, "Genesis engine work", worker);
  if (!worker->thread) {
    release(worker);
    return nullptr;
  }
  return worker;
}

int engine_worker_submit(EngineWorker* worker, EngineJob job, void* argument) {
  if (!job) return 0;
  if (!worker) {
    job(argument);
    return 0;
  }
  SDL_LockMutex(worker->mutex);
  while (worker->job) SDL_CondWait(worker->condition, worker->mutex);
  worker->argument = argument;
  worker->job = job;
  // One condition serves both directions, so a plain signal could wake a
  // thread waiting for the slot instead of the worker: wake everyone.
  SDL_CondBroadcast(worker->condition);
  SDL_UnlockMutex(worker->mutex);
  return 1;
}

// Unlike engine_worker_submit, a null worker does not run the job here; on 0 the caller still has
// the work to do.
int engine_worker_try_submit(EngineWorker* worker, EngineJob job, void* argument) {
  if (!worker || !job) return 0;
  int placed = 0;
  SDL_LockMutex(worker->mutex);
  if (!worker->job && !worker->quit) {
    worker->argument = argument;
    worker->job = job;
    SDL_CondBroadcast(worker->condition);
    placed = 1;
  }
  SDL_UnlockMutex(worker->mutex);
  return placed;
}

int engine_worker_busy(EngineWorker* worker) {
  if (!worker) return 0;
  SDL_LockMutex(worker->mutex);
  int busy = worker->job != nullptr;
  SDL_UnlockMutex(worker->mutex);
  return busy;
}

void engine_worker_wait(EngineWorker* worker) {
  if (!worker) return;
  SDL_LockMutex(worker->mutex);
  while (worker->job) SDL_CondWait(worker->condition, worker->mutex);
  SDL_UnlockMutex(worker->mutex);
}

void engine_worker_destroy(EngineWorker* worker) {
  if (!worker) return;
  SDL_LockMutex(worker->mutex);
  while (worker->job) SDL_CondWait(worker->condition, worker->mutex);
  // Set only once the slot is empty, because the thread checks quit before it runs a job and would
  // drop a queued one.
  worker->quit = 1;
  SDL_CondBroadcast(worker->condition);
  SDL_UnlockMutex(worker->mutex);
  SDL_WaitThread(worker->thread, nullptr);
  release(worker);
}
