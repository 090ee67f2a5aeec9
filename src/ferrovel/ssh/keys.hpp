#pragma once

// SSH private keys: the formats a tunnel's key may come in.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace ferrovel::ssh {

using KeyPtr = std::shared_ptr<ssh_key_struct>;

// Parses an unencrypted private key (PEM or OpenSSH format). Errors: the
// reason as text ("ssh: no key found", "ssh: this private key is passphrase
// protected", ...). Never touches the network or a terminal.
std::expected<KeyPtr, std::string> parsePrivateKey(std::string_view pem);

}  // namespace ferrovel::ssh
