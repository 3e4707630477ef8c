// The background tasks that the set-up hook starts, each detached on the runtime: the RPC
// server (which starts the core's watchers once bound), the identity pass and the update
// loop. They come with the window commands; until then none is started.
#pragma once

namespace pelko {

class Core;
class Runtime;

void start_background_tasks(const Core& core, Runtime& runtime);

}  // namespace pelko
