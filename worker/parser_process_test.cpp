/*
 * Checks the reply reader against hand-written packets on a plain socket pair, then follows a real
 * zygote and two forked parsers from start to end. The reader's cases need no other process; the
 * second test needs the parser executable where the default start options look for it. That test
 * waits for a parser's answer before it inspects the process in /proc, and it drops the parsers'
 * handles before the zygote's.
 */
#include "worker/parser_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Detail and reserved stay 0, as the reader does not look at them.
std::vector<uint8_t> Header(uint32_t magic, EParserReply kind, uint64_t length) {
  const TParserReplyHeader header{magic, static_cast<uint32_t>(kind), 0, 0, length};
  std::vector<uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// What a parser gone wrong might write to its channel: the reader must end on kBroken, never
// read past what was announced or wait for more than that.
TEST(ParserReplyReader, ToleratesNothingButAWholeAnswer) {
  struct TCase {
    const char* label;
    std::vector<std::vector<uint8_t>> packets;
    bool closeAfter;
    TParserReplyReader::EState expected;
    // What Bytes() holds afterwards, in broken cases too: an answer cut off after one byte keeps
    // 1, one refused at its header keeps 0.
    size_t bytes;
  };
  const std::vector<uint8_t> three = {1, 2, 3};
  std::vector<uint8_t> longHeader = Header(kGMParserMagic, EParserReply::kAnswer, 3);
  // One byte more than a header. Only the real packet length that MSG_TRUNC reports gives it away.
  longHeader.push_back(0);
  const TCase cases[] = {
      {"a whole answer",
       {Header(kGMParserMagic, EParserReply::kAnswer, 3), three},
       false,
       TParserReplyReader::EState::kDone,
       3},
      {"an answer in two packets",
       {Header(kGMParserMagic, EParserReply::kAnswer, 3), {1}, {2, 3}},
       false,
       TParserReplyReader::EState::kDone,
       3},
      {"not yet all of it",
       {Header(kGMParserMagic, EParserReply::kAnswer, 3), {1}},
       false,
       TParserReplyReader::EState::kMore,
       1},
      {"end of file within the answer",
       {Header(kGMParserMagic, EParserReply::kAnswer, 3), {1}},
       true,
       TParserReplyReader::EState::kBroken,
       1},
      {"end of file before a header", {}, true, TParserReplyReader::EState::kBroken, 0},
      {"a packet past the announced length",
       {Header(kGMParserMagic, EParserReply::kAnswer, 2), three},
       false,
       TParserReplyReader::EState::kBroken,
       0},
      {"another magic",
       {Header(0x12345678, EParserReply::kAnswer, 3), three},
       false,
       TParserReplyReader::EState::kBroken,
       0},
      {"a short header", {{1, 2, 3, 4}}, false, TParserReplyReader::EState::kBroken, 0},
      {"a header with more bytes",
       {longHeader, three},
       false,
       TParserReplyReader::EState::kBroken,
       0},
      {"an answer past the cap",
       {Header(kGMParserMagic, EParserReply::kAnswer, kGMMaxParserAnswerBytes + 1)},
       false,
       TParserReplyReader::EState::kBroken,
       0},
  };
  for (const TCase& c : cases) {
    int ends[2];
    // These sockets block, unlike a parser's channel, so the case that is not yet complete also
    // shows that Read itself does not wait.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    pvbase::TUniqueFd reader(ends[0]);
    pvbase::TUniqueFd writer(ends[1]);
    // Every packet is queued before the single Read below, which therefore has to go through
    // several packets in one call.
    for (const auto& packet : c.packets)
      ASSERT_EQ(send(writer.Get(), packet.data(), packet.size(), 0),
                static_cast<ssize_t>(packet.size()));
    // Closing does not discard what is queued: the reader gets the packets first and the end of
    // file after them.
    if (c.closeAfter) writer.Reset();
    TParserReplyReader reply;
    EXPECT_EQ(reply.Read(reader.Get()), c.expected) << c.label;
    EXPECT_EQ(reply.Bytes().size(), c.bytes) << c.label;
  }
}

// The number of seccomp filters over a process, from its status ("" when the kernel does not say).
std::string SeccompFilters(pid_t pid) {
  // For a process that is gone the file does not open, no line is read and the result is empty.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The label is 16 characters long, so the search for the value starts just past its colon:
  // "Seccomp_filters:", a tab and "2" give "2".
  while (std::getline(status, line))
    if (line.rfind("Seccomp_filters:", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", 16));
  return "";
}

TEST(ParserProcess, StartsConfinedAndEndsWithItsHandle) {
  std::string error;
  // Compiled here first, so that a filter that cannot be built fails with its own error rather
  // than as a zygote that does not start.
  for (const EParserRole role : {EParserRole::kParser, EParserRole::kZygote}) {
    const TParserFilter filter = TParserFilter::Compile(role, &error);
    ASSERT_TRUE(filter.Valid()) << error;
  }
  std::unique_ptr<TParserProcess> zygote = TParserProcess::Start(TParserStartOptions{}, &error);
  ASSERT_NE(zygote, nullptr) << error;
  const pid_t pid = zygote->Pid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(zygote->Confinement().dataLimit, 0u);  // no memory limit asked for

  // Each parser forked is a process of its own that has been given nothing, and ends with its
  // handle (its zygote reaps it).
  std::unique_ptr<TParserProcess> first = zygote->Fork(&error);
  ASSERT_NE(first, nullptr) << error;
  std::unique_ptr<TParserProcess> second = zygote->Fork(&error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_NE(first->Pid(), second->Pid());
  EXPECT_NE(first->Pid(), pid);
  EXPECT_EQ(first->GetFileCount(), 0u);
  EXPECT_EQ(zygote->GetForkCount(), 2u);
  // Once it answers: the zygote's filter and the parser's own on top of it, and nothing open
  // but the channel.
  ASSERT_TRUE(first->Send(EParserCommand::kParse, -1, 0, 0, 1, std::string()));
  // The request went out with no font, so only the completeness of the answer is checked, not what
  // it says.
  TParserReplyReader reply;
  while (reply.Read(first->Channel()) == TParserReplyReader::EState::kMore) {
    pollfd readable{first->Channel(), POLLIN, 0};
    // A parser that died makes the channel readable too; the next Read then ends the loop with
    // kBroken.
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
  }
  EXPECT_EQ(reply.State(), TParserReplyReader::EState::kDone);
  if (!SeccompFilters(pid).empty()) {
    EXPECT_EQ(SeccompFilters(pid), "1");
    EXPECT_EQ(SeccompFilters(first->Pid()), "2");
  }
  std::vector<std::string> descriptors;
  std::error_code listing;
  // The overload with an error code does not throw when the folder cannot be read.
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(first->Pid()) + "/fd", listing))
    descriptors.push_back(entry.path().filename());
  // An ordinary user may be refused the listing, and then the check is skipped. For root an error
  // leaves the list empty and fails the comparison.
  if (!listing || geteuid() == 0) {
    EXPECT_EQ(descriptors, std::vector<std::string>{"3"});
  }
  // A pidfd of the test's own, opened while the parser lives: the handle's one closes with it, and
  // the bare pid could name another process later.
  const pvbase::TUniqueFd watch(static_cast<int>(syscall(SYS_pidfd_open, first->Pid(), 0)));
  ASSERT_TRUE(watch.Valid());
  first.reset();
  pollfd ended{watch.Get(), POLLIN, 0};
  // A pidfd becomes readable when its process ends, so this waits up to 5 seconds for the exit.
  EXPECT_EQ(poll(&ended, 1, 5000), 1);

  second.reset();
  zygote.reset();
  EXPECT_NE(kill(pid, 0), 0);  // killed and reaped: no such process (or another's by now)
}

}  // namespace
