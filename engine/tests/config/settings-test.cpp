/*
 * Checks which addresses the settings accept and how an optional port text becomes a number or a
 * UserError.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

TEST(Settings, OutsideAddressesMustBeHttpsAndPlainHttpOnlyOnLoopback) {
  EXPECT_TRUE(isAcceptedAddress("https://portail.example.fr"));
  EXPECT_TRUE(isAcceptedAddress("http://127.0.0.1:8080/"));
  EXPECT_TRUE(isAcceptedAddress("http://127.0.0.2:9000"));
  EXPECT_TRUE(isAcceptedAddress("http://localhost:3000"));
  EXPECT_FALSE(isAcceptedAddress("http://portail.example.fr"));
  // The host is compared whole: a loopback address that merely begins a longer name is refused.
  EXPECT_FALSE(isAcceptedAddress("http://127.0.0.1.evil.example/"));
  // Text before the @ is user information; the host is what follows.
  EXPECT_FALSE(isAcceptedAddress("http://localhost@evil.example/"));
  EXPECT_FALSE(isAcceptedAddress("ftp://127.0.0.1/"));
  EXPECT_FALSE(isAcceptedAddress("https://"));
}

TEST(Settings, PortIsANumberWith3784ByDefault) {
  EXPECT_EQ(readPort(std::nullopt), 3784);
  // An empty value counts as unset.
  EXPECT_EQ(readPort(std::string()), 3784);
  EXPECT_EQ(readPort(std::string("8080")), 8080);
  EXPECT_EQ(readPort(std::string("0")), 0);
  EXPECT_THROW(readPort(std::string("80a")), UserError);
  // Ports end at 65535.
  EXPECT_THROW(readPort(std::string("70000")), UserError);
}

}  // namespace
}  // namespace tolvenar
