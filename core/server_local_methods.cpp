// The methods of the local model: the user's choice of model, and one completion by it.
#include <algorithm>

#include "core/local_triage.hpp"
#include "core/server_methods.hpp"
#include "core/server_params.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

// The model is brought up in a task of its own: the reply does not wait for the download.
async::awaitable<Json> local_set(Call& call) {
  auto p = params<ModelParams>(call.params);
  auto choosing = call.core.set_local_model(std::move(p.model));
  co_await std::move(choosing);
  co_return true;
}

async::awaitable<Json> local_complete(Call& call) {
  auto p = params<CompleteParams>(call.params);
  if (call.core.local_status().state != LocalStatus::State::Ready)
    throw proto::RpcError(proto::kCannotDo, "le modèle local n'est pas prêt");
  std::string system = p.system.value_or(std::string(local::kCompleteSystem));
  std::size_t limit = p.max_tokens ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                         *p.max_tokens, local::kCompleteMaxTokens))
                                   : local::kCompleteDefaultTokens;
  auto asking = call.core.local_complete(std::move(system), std::move(p.text), limit);
  std::optional<std::string> text = co_await std::move(asking);
  if (!text) throw proto::RpcError(proto::kCannotDo, "le modèle local n'a pas répondu");
  Json result = Json::object();
  result["text"] = std::move(*text);
  co_return result;
}

}  // namespace pelko::server
