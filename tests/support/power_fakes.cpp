#include "power_fakes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace
{

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int bound_udp_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    // The port stays 0, so the kernel picks a free one, which connect_to looks up with
    // getsockname.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("bind to the loopback address");
    return fd;
}

// A connected UDP socket takes datagrams only from its peer, which keeps out strays, and lets send
// work without an address. Both sockets must be bound first.
void connect_to(int fd, int peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(peer, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0)
        fail("connect the fake's sockets");
}

// Never negative, because poll would take that as a wait without end.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

} // namespace

void make_fifo(const std::string &path)
{
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
        fail("mkfifo " + path);
}

// Opening /dev/full succeeds and writing to it fails with ENOSPC, so a writer meets its error at
// the write.
void make_refusing_state_file(const std::string &path)
{
    unlink(path.c_str());
    if (symlink("/dev/full", path.c_str()) != 0)
        fail("link " + path + " to /dev/full");
}

FakeWakeupCount::FakeWakeupCount() : client_(bound_udp_socket()), server_(bound_udp_socket())
{
    connect_to(client_, server_);
    connect_to(server_, client_);
}

FakeWakeupCount::~FakeWakeupCount()
{
    close(client_);
    close(server_);
}

void FakeWakeupCount::answer(const std::string &count_text)
{
    if (send(server_, count_text.data(), count_text.size(), 0) != static_cast<ssize_t>(count_text.size()))
        fail("send the count");
}

// The kernel refuses to send a datagram with segmentation offload when the
// socket may not checksum it: every write then fails with EINVAL, while
// reads go on as before.
void FakeWakeupCount::refuse_writes(bool refuse)
{
    int gso_size = refuse ? 1 : 0;
    int no_check = refuse ? 1 : 0;
    if (setsockopt(client_, SOL_UDP, UDP_SEGMENT, &gso_size, sizeof gso_size) != 0 ||
        setsockopt(client_, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check) != 0)
        fail("set the refusal of writes");
}

void FakeWakeupCount::collect(int timeout_ms)
{
    if (!wait_readable(server_, timeout_ms))
        return;
    char buf[65536];
    ssize_t len;
    // An empty datagram counts as a write too, hence >= 0; MSG_DONTWAIT ends the loop once the
    // queue is empty.
    while ((len = recv(server_, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        writes_.emplace_back(buf, static_cast<size_t>(len));
}

std::vector<std::string> FakeWakeupCount::writes()
{
    collect(0);
    return writes_;
}

// count is the total since the object was made, as writes_ is not cleared: after two writes,
// waiting for the next one takes a count of 3.
bool FakeWakeupCount::wait_for_writes(size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    collect(0);
    while (writes_.size() < count) {
        int left = remaining_ms(deadline);
        if (left == 0)
            return false;
        collect(left);
    }
    return true;
}

// The filler is NUL bytes, which no writer of the state file sends.
FakePowerState::FakePowerState(const std::string &path) : path_(path.empty() ? dir_.at("state") : path)
{
    make_fifo(path_);
    // Must come before the write-only open below, which would block while the FIFO has no reader.
    // On Linux, O_RDWR opens a FIFO without waiting for another side, and O_NONBLOCK lets fill and
    // drain stop when the pipe is full or empty.
    keeper_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (keeper_ < 0)
        fail("open " + path_);
    // The smallest pipe, one page, so that a full pipe is a small filler.
    if (fcntl(keeper_, F_SETPIPE_SZ, 4096) < 0)
        fail("F_SETPIPE_SZ");
    writer_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer_ < 0)
        fail("open " + path_ + " for writing");
    fill();
}

FakePowerState::~FakePowerState()
{
    // A writer still held gets its write done rather than a hang.
    drain();
    close(writer_);
    close(keeper_);
}

// Full means no byte fits: the last chunks top up a page that holds a
// writer's bytes, which a later small write would otherwise join.
void FakePowerState::fill()
{
    const std::string filler(4096, '\0');
    // A chunk of at most 4096 bytes goes in whole or is refused with EAGAIN, so each size repeats
    // until it is refused. A page holding 3 bytes of text takes 63 chunks of 64 and then 61 single
    // bytes.
    for (size_t chunk : {size_t{4096}, size_t{64}, size_t{1}}) {
        while (write(keeper_, filler.data(), chunk) > 0) {
        }
        if (errno != EAGAIN)
            fail("fill " + path_);
    }
}

// Returns the number of text bytes only, so a pipe that held nothing but filler gives 0. The text
// is added to written_.
size_t FakePowerState::drain()
{
    size_t text = 0;
    char buf[4096];
    ssize_t len;
    while ((len = read(keeper_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < len; i++) {
            if (buf[i] != '\0') {
                written_ += buf[i];
                text++;
            }
        }
    }
    return text;
}

bool FakePowerState::resume(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // This drain makes room for a blocked writer, which may need a moment to run, so its text may
    // only arrive in the loop below.
    bool arrived = drain() > 0;
    while (!arrived) {
        int left = remaining_ms(deadline);
        if (left == 0)
            break;
        if (wait_readable(keeper_, left))
            arrived = drain() > 0;
    }
    // Filled again even when nothing arrived in time, so that the next writer has to wait too.
    fill();
    return arrived;
}
