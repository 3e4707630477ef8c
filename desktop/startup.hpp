// The start-up steps of the window application that need no window: reading the command
// line and adding the folders it names.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace pelko {

class Core;

// The RPC port the core serves phones on.
inline constexpr std::uint16_t kRpcPort = 7777;

struct StartArgs {
  bool hidden = false;      // "--hidden" anywhere, the program name included
  bool automation = false;  // "--automation": WebDriver may drive the view (a test door)
  std::vector<std::string> folders;  // in command-line order
};

// Arguments after the program name that are at least two characters long and begin with
// "--" are options (unknown ones ignored); every other one is a project folder.
StartArgs classify(const std::vector<std::string>& argv);

// Adds each folder to the account "personal"; a failure prints "workspace {} : {}" (the
// argument, the error with its causes) and the next folder is still added.
void add_folders(const Core& core, const std::vector<std::string>& folders, std::ostream& err);

}  // namespace pelko
