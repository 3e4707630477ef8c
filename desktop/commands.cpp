#include "desktop/commands.hpp"

namespace pelko {

void register_commands(CommandTable&, AppState&) {}

}  // namespace pelko
