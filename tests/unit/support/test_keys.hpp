#pragma once

// Public SSH keys for the tests of key formats and host-key trust.

#include <gtest/gtest.h>

#include <string>

#include "ferrovel/ssh/known_hosts.hpp"

namespace testsupport {

// Real keys (public halves only).
inline const std::string kEd1 = "AAAAC3NzaC1lZDI1NTE5AAAAIB4qTE8tWZKRLTf8KbtZqCUbky0zAYxgl2ukAZTuYGMn";
inline const std::string kEd2 = "AAAAC3NzaC1lZDI1NTE5AAAAIL0YWJZMDisPTXKCuq3nmVGzEmYd7A0Rb9PBnkMQmxFb";
inline const std::string kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDSsLNFnXCSXMsCjagNBSI06+Zqjv/odWPxu6PB8HjOVR29MMwmtpc0LMAIzlBaRaaix9fwSaPZgwGgUQ+"
    "fAV/pp/bze+eIxBKhBz/rQL0Em83limGYXuX6z9DVaKPUGCSfqkAFjZIPHLso5kojEGi7RP09re73XMX+nFkrBXQCHw==";

inline ferrovel::ssh::PublicKey key(const std::string& b64) {
  auto k = ferrovel::ssh::parsePublicKeyBase64(b64);
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error());
  return k ? *k : ferrovel::ssh::PublicKey{};
}

}  // namespace testsupport
