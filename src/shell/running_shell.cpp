/*
 * Helpers shared by the shell's files: the process's Shell, posting work to the main loop, JSON
 * and toolkit text, and the own-page test.
 */
#include "shell/running_shell.h"

#include <cstdlib>

#include "common/utf8.h"

namespace mf::shell {

Shell* g_shell = nullptr;

void post(std::function<void()> fn) {
  // Freed by the destroy notifier once the idle source has run it once.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string dump(const nlohmann::json& value) {
  // No indentation; invalid UTF-8 becomes U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool env_is(const char* name, std::string_view value) {
  const char* text = std::getenv(name);
  return text != nullptr && value == text;
}

std::string toolkit_text(std::string_view text, std::size_t max_chars) {
  // A code point takes at most four bytes: this many hold `max_chars` whole ones before any cut one.
  const std::size_t enough = max_chars * 4 + 4;
  // For 1024 code points, at most 4100 bytes are read; substr takes less when the text is shorter.
  return common::cp_prefix(common::repair_utf8(text.substr(0, enough)), max_chars);
}

bool is_own_page_uri(const char* uri) {
  if (!uri) return false;
  const std::string prefix = std::string(kPageOrigin) + "/";
  return std::string_view(uri).starts_with(prefix);
}

}  // namespace mf::shell
