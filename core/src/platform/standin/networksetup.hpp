// The service-order command on the preferences store: networksetup -ordernetworkservices NAME...
#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace lanternquill::platform::standin {

/// What one run of the command printed and its exit code.
struct CommandResult {
  std::string output;
  int exit_code = 0;
};

/// Runs the command with `arguments` (those after the program name) on the store at `store`.
/// "-ordernetworkservices" puts the named services first, in the order named, and keeps every
/// other service in its relative place after them. Every argument after the option is a service
/// name, whatever it looks like. A name that matches no service of the current set (or one more
/// time than services carry it) changes nothing and is reported, with exit code 1. On success
/// nothing is printed. The store is read and rewritten under its lock.
CommandResult networksetup(const std::filesystem::path& store,
                           std::span<const std::string> arguments);

}  // namespace lanternquill::platform::standin
