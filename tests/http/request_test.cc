/*
 * Fills in a peer socket address and checks that PeerAddress and PeerPort return the dotted text
 * and the port number.
 */
#include "http/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(Request, DottedAddressWritesEachOctetWithoutLeadingZeros) {
  const char* const kAddresses[] = {"0.0.0.0",       "255.255.255.255", "127.0.0.1",
                                    "10.0.0.5",      "192.168.100.9",   "1.20.100.255",
                                    "99.100.101.10", "9.90.199.200"};
  for (const char* text : kAddresses) {
    SCOPED_TRACE(text);
    HttpRequest request;
    request.peer.sin_family = AF_INET;
    // Stored in network byte order, so PeerPort must convert it back to yield 6881.
    request.peer.sin_port = htons(6881);
    ASSERT_EQ(inet_pton(AF_INET, text, &request.peer.sin_addr), 1);
    EXPECT_EQ(request.PeerAddress(), text);
    EXPECT_EQ(request.PeerPort(), 6881);
  }
}

}  // namespace
