// The other side of /api/sign-in-link: a process of the same account (a second
// copy of the program, `quorvels console-url`) asks the running copy for a
// fresh sign-in link, proving itself with the launch key file that only this
// account can read. Blocking, a few seconds at most; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvel::console {

/// A one-time link to `page` from the console listening on 127.0.0.1:`port`,
/// whose launch key is in `key_file`. Fails when the key cannot be read or the
/// console does not answer with a link; the key never appears in the error.
[[nodiscard]] Result<std::string> RequestSignInLink(int port, const std::filesystem::path& key_file,
                                                    std::string_view page);

}  // namespace quorvel::console
