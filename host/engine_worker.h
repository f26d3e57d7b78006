// Single-job background worker thread ("Genesis engine work").
//
// A worker runs one job at a time while the submitting thread goes on. A null
// worker is valid everywhere: jobs handed to it run at once on the caller.
#pragma once

struct SDL_Thread;
struct SDL_mutex;
struct SDL_cond;

typedef void (*EngineJob)(void* argument);

struct EngineWorker {
  SDL_Thread* thread;
  SDL_mutex* mutex;
  SDL_cond* condition;  // job posted / slot emptied, both directions
  EngineJob job;        // null when the slot is empty
  void* argument;
  int quit;
};

// Null on a single CPU or when a resource cannot be created.
EngineWorker* engine_worker_create();
// 0 for a null job. A null worker runs the job here and returns 0; otherwise
// waits for an empty slot, posts the job and returns 1.
int engine_worker_submit(EngineWorker* worker, EngineJob job, void* argument);
// 1 when the job went into an empty slot of a running worker; never blocks for long.
int engine_worker_try_submit(EngineWorker* worker, EngineJob job, void* argument);
// 1 while a job is queued or running.
int engine_worker_busy(EngineWorker* worker);
// Returns once the slot is empty.
void engine_worker_wait(EngineWorker* worker);
// Waits for the last job, stops and joins the thread, frees the record.
void engine_worker_destroy(EngineWorker* worker);
