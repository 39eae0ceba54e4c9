// SPDX-License-Identifier: Apache-2.0
// What any Modbus TCP client must spend on a round, for the end-to-end
// comparison: the two reads of a round on a plain blocking socket, one send and
// as few receives as the kernel allows for each, nothing decoded or printed.
// No client can use less CPU per round against the same meter on the same
// machine; most of it is the kernel's loopback work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bench/client_args.h"

namespace {

struct Block {
  std::uint16_t address;
  std::uint16_t count;
};
constexpr Block blocks[] = {{5505, 64}, {5069, 8}};

void put_be16(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}

bool read_block(int fd, std::uint16_t transaction, const Block& block) {
  // MBAP header (transaction, protocol 0, length 6), unit 1, read holding
  // registers, address, count.
  unsigned char request[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0};
  put_be16(request, transaction);
  put_be16(request + 8, block.address);
  put_be16(request + 10, block.count);
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
  unsigned char answer[9 + 2 * 125];
  const std::size_t expected = 9 + 2u * block.count;  // MBAP, unit, function, byte count, the words
  std::size_t got = 0;
  while (got < expected) {
    const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return got == expected && std::memcmp(answer, request, 2) == 0 && answer[7] == 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<ClientArgs> args = parse_client_args(argc, argv);
  if (!args) return 2;
  const long rounds = args->rounds;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(args->port));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || inet_pton(AF_INET, args->host.c_str(), &address.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::uint16_t transaction = 0;
  Pacer pacer(args->interval_ms);
  for (long round = 0; round < rounds; ++round) {
    pacer.wait();
    for (const Block& block : blocks)
      if (!read_block(fd, ++transaction, block)) {
        std::fprintf(stderr, "round %ld: no answer\n", round + 1);
        return 1;
      }
  }
  close(fd);
  return 0;
}
