#include "desktop/tasks.hpp"

namespace pelko {

void start_background_tasks(const Core&, Runtime&) {}

}  // namespace pelko
