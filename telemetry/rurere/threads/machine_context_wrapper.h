// The object face of the crash recorder's machine context: the thread list
// of the process and thread names, behind an interface that tests replace.
//
// RurereCrashDefaultMachineContextWrapper is stateless; any thread. The main
// thread is the one whose thread id equals the process id.
#pragma once

#include <cstddef>

#include "telemetry/rurere_crash/recording/tools/machine_context.h"

namespace rurere {

class RurereCrashMachineContextWrapper {
 public:
  virtual ~RurereCrashMachineContextWrapper() = default;
  // A crash-style context of the calling thread, which lists all threads.
  virtual void fillContextForCurrentThread(RurereCrashMachineContext* context) = 0;
  virtual int getThreadCount(const RurereCrashMachineContext* context) = 0;
  virtual rurerecrash_thread_t getThread(const RurereCrashMachineContext* context, int index) = 0;
  virtual bool getThreadName(rurerecrash_thread_t thread, char* buffer, std::size_t bufLength) = 0;
  virtual bool isMainThread(rurerecrash_thread_t thread) = 0;
};

class RurereCrashDefaultMachineContextWrapper final : public RurereCrashMachineContextWrapper {
 public:
  void fillContextForCurrentThread(RurereCrashMachineContext* context) override;
  int getThreadCount(const RurereCrashMachineContext* context) override;
  rurerecrash_thread_t getThread(const RurereCrashMachineContext* context, int index) override;
  bool getThreadName(rurerecrash_thread_t thread, char* buffer, std::size_t bufLength) override;
  bool isMainThread(rurerecrash_thread_t thread) override;
};

}  // namespace rurere
