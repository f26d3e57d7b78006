// Everything the start-up creates and the frame loop and shutdown use.
#pragma once

#include <cstdint>

#include "host/backup_saves.h"
#include "host/startup.h"

struct Machine;
struct DiscImage;
struct AudioPipeline;
struct QaControl;
struct SDL_Window;
struct SDL_Renderer;
struct EngineWorker;
class FramePresenter;

struct HostSession {
  RunOptions options;
  Machine* machine;
  DiscImage* disc;
  AudioPipeline* pipeline;
  QaControl* qa;
  SDL_Window* window;
  SDL_Renderer* renderer;
  FramePresenter* presenter;
  BackupSaves backup;  // the backup writer and what became of the game's saves
  EngineWorker* worker;
  uint8_t* presented_copy;  // 240 rows of 2,048 bytes, worker mode only
  const char* backup_path;
  const char* settings_path;
  int wav_started;
  int state_selftest_armed;
  int restart_test_armed;
  int startup_incomplete;
  int pending_exit;
};

// The frame loop followed by the shutdown; returns the exit code.
int run_frame_loop(HostSession* session);
// The shutdown alone (also after an incomplete start-up).
int shut_down(HostSession* session, int exit_code);
