#include "utils/app_state.h"

#include <mutex>

namespace mf {
namespace {

// Guards the registered state; never held while calling out.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

AppStatePtr& registered() {
  static AppStatePtr state;
  return state;
}

}  // namespace

void register_app_state(AppStatePtr state) {
  std::lock_guard lock(registry_mutex());
  registered() = std::move(state);
}

AppStatePtr registered_app_state() {
  std::lock_guard lock(registry_mutex());
  return registered();
}

}  // namespace mf
