#include "platform/seqpacket.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/temp_dir.h"

namespace {

using velmora::platform::SeqpacketListener;
using velmora::platform::SeqpacketSocket;
using velmora::platform::SeqpacketWait;
using Status = velmora::platform::SeqpacketOutcome::Status;
using namespace std::chrono_literals;

TEST(SeqpacketSocket, KeepsMessageBoundariesAndSeesTooLongMessages) {
  auto [a, b] = SeqpacketSocket::pair();
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(a.send("one", SeqpacketWait::unlimited()).ok());
  ASSERT_TRUE(a.send("two two", SeqpacketWait::unlimited()).ok());
  ASSERT_TRUE(a.send(std::string(17, 'x'), SeqpacketWait::unlimited()).ok());
  ASSERT_TRUE(a.send(std::string(16, 'y'), SeqpacketWait::unlimited()).ok());
  std::string message;
  ASSERT_TRUE(b.receive(message, 16, SeqpacketWait::unlimited()).ok());
  EXPECT_EQ(message, "one");
  ASSERT_TRUE(b.receive(message, 16, SeqpacketWait::unlimited()).ok());
  EXPECT_EQ(message, "two two");
  // One byte over the limit is reported and consumed; the next message is intact.
  EXPECT_EQ(b.receive(message, 16, SeqpacketWait::unlimited()).status, Status::tooLong);
  ASSERT_TRUE(b.receive(message, 16, SeqpacketWait::unlimited()).ok());
  EXPECT_EQ(message, std::string(16, 'y'));
  a.close();
  EXPECT_EQ(b.receive(message, 16, SeqpacketWait::unlimited()).status, Status::closed);
}

TEST(SeqpacketSocket, WaitsEndByDeadlineOrWakeDescriptor) {
  auto [a, b] = SeqpacketSocket::pair();
  std::string message;
  EXPECT_EQ(b.receive(message, 16, SeqpacketWait::within(0ms)).status, Status::timeout);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  std::thread waker([wake] {
    uint64_t one = 1;
    ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  });
  auto outcome = b.receive(message, 16, SeqpacketWait::unlimited().orWake(wake));
  waker.join();
  EXPECT_EQ(outcome.status, Status::woken);
  EXPECT_EQ(outcome.wokenFd, wake);
  ::close(wake);
  // A full send queue times out instead of blocking.
  std::string big(60000, 'z');
  Status status = Status::ok;
  for (int i = 0; i < 1000 && status == Status::ok; ++i) status = a.send(big, SeqpacketWait::within(0ms)).status;
  EXPECT_EQ(status, Status::timeout);
}

TEST(SeqpacketSocket, ReplyQueuedBeforeCloseIsReadAfterAFailedSend) {
  testing_support::TempDir dir;
  const std::string path = (dir / "s").string();
  auto listener = SeqpacketListener::listen(path, 0600);
  ASSERT_TRUE(listener);
  int error = 0;
  SeqpacketSocket client = SeqpacketSocket::connect(path, &error);
  ASSERT_TRUE(client.valid()) << error;
  SeqpacketSocket served;
  ASSERT_TRUE(listener->accept(served, SeqpacketWait::within(5s)).ok());
  auto peer = served.peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());
  ASSERT_TRUE(served.send("busy", SeqpacketWait::unlimited()).ok());
  served.close();
  EXPECT_EQ(client.send("request", SeqpacketWait::unlimited()).status, Status::closed);
  std::string reply;
  ASSERT_TRUE(client.receive(reply, 64, SeqpacketWait::within(5s)).ok());
  EXPECT_EQ(reply, "busy");
  // The request arrived first and the server closed without reading it: the refusal still
  // reaches the client.
  SeqpacketSocket second = SeqpacketSocket::connect(path, &error);
  ASSERT_TRUE(listener->accept(served, SeqpacketWait::within(5s)).ok());
  ASSERT_TRUE(second.send("request", SeqpacketWait::unlimited()).ok());
  ASSERT_TRUE(served.send("refused", SeqpacketWait::unlimited()).ok());
  served.close();
  ASSERT_TRUE(second.receive(reply, 64, SeqpacketWait::within(5s)).ok());
  EXPECT_EQ(reply, "refused");
  EXPECT_EQ(second.receive(reply, 64, SeqpacketWait::within(5s)).status, Status::closed);
}

TEST(SeqpacketListener, AConnectThatMayWaitGetsInOnceTheFullBacklogMoves) {
  testing_support::TempDir dir;
  const std::string path = (dir / "s").string();
  auto listener = SeqpacketListener::listen(path, 0600);
  ASSERT_TRUE(listener);
  // Nobody accepts: fill the backlog until a connect is refused for it.
  std::vector<SeqpacketSocket> pending;
  int error = 0;
  for (;;) {
    SeqpacketSocket socket = SeqpacketSocket::connect(path, &error);
    if (!socket.valid()) break;
    pending.push_back(std::move(socket));
    ASSERT_LT(pending.size(), 1000u);
  }
  ASSERT_EQ(error, EAGAIN);
  // Within a short wait that nothing frees, the backlog stays full.
  EXPECT_FALSE(SeqpacketSocket::connect(path, &error, SeqpacketWait::within(30ms)).valid());
  EXPECT_EQ(error, EAGAIN);
  // A wake descriptor ends the wait as well.
  int stop = ::eventfd(1, EFD_CLOEXEC);
  EXPECT_FALSE(SeqpacketSocket::connect(path, &error, SeqpacketWait::unlimited().orWake(stop)).valid());
  EXPECT_EQ(error, EAGAIN);
  ::close(stop);
  // Once the server takes one connection, the waiting client gets in.
  int waitedError = -1;
  SeqpacketSocket waited;
  std::thread client([&] { waited = SeqpacketSocket::connect(path, &waitedError, SeqpacketWait::within(20s)); });
  SeqpacketSocket accepted;
  EXPECT_TRUE(listener->accept(accepted, SeqpacketWait::within(5s)).ok());
  client.join();
  EXPECT_TRUE(waited.valid());
  EXPECT_EQ(waitedError, 0);
}

TEST(SeqpacketListener, RefusesALiveNameReplacesAStaleOneAndRemovesItsFile) {
  testing_support::TempDir dir;
  const std::string path = (dir / "s").string();
  {
    auto first = SeqpacketListener::listen(path, 0666);
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    int error = 0;
    EXPECT_FALSE(SeqpacketListener::listen(path, 0666, &error));
    EXPECT_EQ(error, EADDRINUSE);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // A socket file left by a server that died without closing.
  int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_TRUE(SeqpacketListener::listen(path, 0666));
  // A stream socket is not ours to talk to.
  const std::string streamPath = (dir / "stream").string();
  int stream = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", streamPath.c_str());
  ASSERT_EQ(::bind(stream, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stream, 1), 0);
  int error = 0;
  EXPECT_FALSE(SeqpacketSocket::connect(streamPath, &error).valid());
  EXPECT_EQ(error, EPROTOTYPE);
  ::close(stream);
}

}  // namespace
