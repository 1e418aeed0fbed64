#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace tv::api::http {

// SocketOwner is the user owning the TCP socket on this host whose own end
// is src_ip:src_port and whose other end is dst_ip:dst_port, as the kernel
// tells for that one socket (NETLINK_SOCK_DIAG, never a walk through every
// socket). nullopt when no process owns such a socket here (none, a
// listener, one in TIME_WAIT) or the kernel cannot say. Quick: it never
// waits long for the kernel's answer.
std::optional<unsigned> SocketOwner(std::string_view src_ip, int src_port, std::string_view dst_ip,
                                    int dst_port);

// PeerOwner is the owner of the socket at the other end of the connected
// TCP socket fd, when that end is on this host; nullopt otherwise.
std::optional<unsigned> PeerOwner(int fd);
// PeerOwnerOf is PeerOwner for a connection known by its two ends, peer and
// local (as accept and getsockname give them), without asking the socket.
std::optional<unsigned> PeerOwnerOf(const sockaddr_storage& peer, const sockaddr_storage& local);

// PeerAddress is "host:port" of the other end of the connected socket fd;
// nullopt when it has none.
std::optional<std::string> PeerAddress(int fd);

}  // namespace tv::api::http
