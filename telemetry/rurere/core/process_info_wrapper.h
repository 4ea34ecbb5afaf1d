// RurereNSProcessInfoWrapper: facts about this process (where its program
// lives, how many processors it may use), behind a replaceable object.
// Stateless; any thread.
#pragma once

#include <string>

namespace rurere {

class RurereNSProcessInfoWrapper {
 public:
  virtual ~RurereNSProcessInfoWrapper() = default;
  // One instance, made on first use.
  static RurereNSProcessInfoWrapper& shared();

  // The directory that holds the program (the application bundle's place).
  virtual std::string processDirectoryPath() const;
  // The program's executable file.
  virtual std::string processPath() const;
  // Processors configured in the machine.
  virtual unsigned processorCount() const;
};

}  // namespace rurere
