// The named-pipe object on its socket stand-in: open results, message
// boundaries and the more-data rule, chunked transfers, the handshake, the
// header exchange, instances sharing a name, and peers of other users.
#include "platform/CommandPipe.h"
#include "platform/errors.h"
#include "platform/runtime.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test a runtime directory of its own, so pipe names cannot meet those of another test
// or of a running server.
struct PipeTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/vk-pipe-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0700);
        setenv("VELKO_RUNTIME_DIR", dir.c_str(), 1);
        // Called after the variable has changed, here and in TearDown, so that paths are worked
        // out from its new value.
        runtimeDirReset();
    }
    void TearDown() override
    {
        unsetenv("VELKO_RUNTIME_DIR");
        runtimeDirReset();
        (void)!system(("rm -rf " + dir).c_str());
    }
};

// A plain socket connected to a pipe's socket file, bypassing the object.
int rawConnect(const char *path)
{
    // The socket type must be the one the pipe uses. A connection succeeds as soon as it is
    // queued, before the server takes it, and the caller has to close the descriptor.
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    if (connect(s, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Only fills in the fields; create() must follow to make the instance.
void serverOf(CommandPipe &p, const char *name)
{
    snprintf(p.name, sizeof(p.name), "%s", name);
    p.open_mode = PIPE_OPEN_MODE_SERVER;
    p.pipe_mode = PIPE_PIPE_MODE_SERVER;
    p.side = PIPE_SIDE_SERVER;
}

// Sets the name alone, so the other fields keep the values a new object has, which are those of a
// client.
void clientOf(CommandPipe &p, const char *name)
{
    snprintf(p.name, sizeof(p.name), "%s", name);
}

// A server instance that connects, greets and runs body in its own thread.
struct Server {
    CommandPipe pipe;
    std::thread thread;
    // -100 is none of the expected results, so a step that was never reached can be told from one
    // that failed.
    std::atomic<int> connect_rc{-100}, handshake_rc{-100};
    template <typename F> Server(const char *name, F body)
    {
        serverOf(pipe, name);
        // Done before the thread starts, so a client opened after the constructor finds the pipe
        // in place.
        EXPECT_EQ(pipe.create(), NO_ERROR);
        thread = std::thread([this, body] {
            connect_rc = pipe.connect();
            if (connect_rc == NO_ERROR)
                handshake_rc = pipe.handshake();
            // The body runs even when connecting or greeting failed; a test that cares looks at
            // the two results.
            body(pipe);
            pipe.disconnect();
        });
    }
    ~Server()
    {
        // The pipe may be closed only once the thread has stopped using it. Joining a thread twice
        // throws, so a test that joins early must put an empty thread in its place.
        thread.join();
        pipe.close();
    }
};

TEST_F(PipeTest, OpenResultsTellMissingStaleRemoteAndBadNames)
{
    CommandPipe c;
    clientOf(c, "\\PIPE\\NOBODY");
    EXPECT_EQ(c.open(), ERROR_PATH_NOT_FOUND);
    // A socket file whose server died is no pipe either.
    char path[256];
    // pathOf gives the socket file behind a pipe name, so the test can put a file there without
    // the object.
    ASSERT_EQ(CommandPipe::pathOf("\\PIPE\\STALE", path, sizeof(path), nullptr), 0);
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    ASSERT_EQ(bind(s, (struct sockaddr *)&sa, sizeof(sa)), 0);
    // Closing a bound socket leaves its file in the directory, which is what a dead server leaves
    // behind.
    close(s);
    clientOf(c, "\\PIPE\\STALE");
    EXPECT_EQ(c.open(), ERROR_PATH_NOT_FOUND);
    // The leading machine name makes this a pipe on another computer, which is refused as a bad
    // network path and not as a missing pipe.
    clientOf(c, "\\\\machine\\PIPE\\KOTR");
    EXPECT_EQ(c.open(), ERROR_BAD_NETPATH);
    CommandPipe srv;
    // The name becomes part of a file path, where a slash would separate directories.
    serverOf(srv, "\\PIPE\\a/b");
    EXPECT_EQ(srv.create(), ERROR_INVALID_PARAMETER);
    // A server takes over the stale file: its caller holds the name's lock.
    serverOf(srv, "\\PIPE\\STALE");
    EXPECT_EQ(srv.create(), NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is for its user only";
    srv.close();
    EXPECT_NE(stat(path, &st), 0) << "the last instance removes the name";
}

TEST_F(PipeTest, MessagesKeepTheirBoundsAndALongOneIsReadInPieces)
{
    // The server writes all three messages and then leaves, possibly before the client has read
    // any; they must stay readable after that.
    Server srv("\\PIPE\\MSG", [](CommandPipe &p) {
        uint32_t n = 0;
        EXPECT_EQ(p.write("first", 5, &n), NO_ERROR);
        EXPECT_EQ(p.write("second message", 14, &n), NO_ERROR);
        std::string big(100, 'x');
        big[99] = 'y';
        EXPECT_EQ(p.write(big.data(), 100, &n), NO_ERROR);
    });
    CommandPipe c;
    clientOf(c, "\\PIPE\\MSG");
    ASSERT_EQ(c.open(), NO_ERROR);
    EXPECT_EQ(c.handshake(), PIPE_HANDSHAKE_OK);
    char buf[200];
    uint32_t got = 0;
    // a read never runs into the next message
    EXPECT_EQ(c.read(buf, sizeof(buf), &got), NO_ERROR);
    EXPECT_EQ(std::string(buf, got), "first");
    // Six of the 14 bytes are taken. The other eight, " message", stay first in line: peek counts
    // just them, not the next message, and the following read returns them.
    EXPECT_EQ(c.read(buf, 6, &got), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, got), "second");
    uint32_t avail = 0, state = 0;
    EXPECT_EQ(c.peek(0, &avail, &state), NO_ERROR);
    EXPECT_EQ(avail, 8u);
    EXPECT_EQ(state, (uint32_t)NP_STATE_CONNECTED);
    EXPECT_EQ(c.read(buf, sizeof(buf), &got), NO_ERROR);
    EXPECT_EQ(std::string(buf, got), " message");
    // pipeRead gathers a message read in pieces
    EXPECT_EQ(pipeRead(&c, buf, 100, &got), NO_ERROR);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(buf[99], 'y');
    // the server has gone: the end of the pipe
    EXPECT_EQ(c.read(buf, sizeof(buf), &got), NO_ERROR);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(c.queryState(), ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(srv.handshake_rc, PIPE_HANDSHAKE_OK);
}

TEST_F(PipeTest, LargeWritesGoInChunksOf32768)
{
    std::vector<uint32_t> sizes;
    std::string received;
    Server srv("\\PIPE\\CHUNK", [&](CommandPipe &p) {
        char buf[PIPE_CHUNK_SIZE];
        uint32_t got;
        // A read of no bytes means the client has closed, which ends the loop.
        while (p.read(buf, sizeof(buf), &got) == NO_ERROR && got > 0) {
            sizes.push_back(got);
            received.append(buf, got);
        }
    });
    CommandPipe c;
    clientOf(c, "\\PIPE\\CHUNK");
    ASSERT_EQ(c.open(), NO_ERROR);
    ASSERT_EQ(c.handshake(), PIPE_HANDSHAKE_OK);
    std::string data(40000, '\0');
    // The letters repeat every 26 bytes, and 32768 is not a multiple of 26, so the second chunk
    // starts with 'i'. Chunks swapped or sent twice would show.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)('a' + i % 26);
    EXPECT_EQ(pipeWrite(&c, data.data(), (uint32_t)data.size()), 0);
    // Without the close the server's loop would wait for more and the join below would not return.
    c.close();
    srv.thread.join();
    // The destructor of Server joins again, so it needs a thread that can be joined. The early
    // join makes sure sizes and received are complete before they are compared.
    srv.thread = std::thread([] {});
    // 40000 - 32768 = 7232, so the last chunk carries only the rest and is not filled up.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{32768, 7232}));
    EXPECT_EQ(received, data);
}

TEST_F(PipeTest, ChunkedReadGathersALongText)
{
    // 70000 bytes are two chunks of 32768 and one of 4464, so pipeRead must go on past two message
    // ends. The 'z' in the last byte shows that the final piece arrived in its place.
    std::string data(70000, 'q');
    data[69999] = 'z';
    Server srv("\\PIPE\\RCHUNK", [&](CommandPipe &p) { EXPECT_EQ(pipeWrite(&p, data.data(), 70000), 0); });
    CommandPipe c;
    clientOf(c, "\\PIPE\\RCHUNK");
    ASSERT_EQ(c.open(), NO_ERROR);
    ASSERT_EQ(c.handshake(), PIPE_HANDSHAKE_OK);
    std::string buf(70000, '\0');
    uint32_t got = 0;
    EXPECT_EQ(pipeRead(&c, buf.data(), 70000, &got), NO_ERROR);
    EXPECT_EQ(got, 70000u);
    EXPECT_EQ(buf, data);
}

TEST_F(PipeTest, HeadersTravelAsEightLittleEndianBytes)
{
    std::vector<PipeMsgHeader> seen;
    std::vector<int> results;
    Server srv("\\PIPE\\HDR", [&](CommandPipe &p) {
        // The three rounds match the three messages below: a header from the sending function, one
        // written as raw bytes, and one cut short.
        for (int i = 0; i < 3; i++) {
            PipeMsgHeader h;
            results.push_back(RecvCmdFromClient(&p, &h));
            seen.push_back(h);
        }
    });
    CommandPipe c;
    clientOf(c, "\\PIPE\\HDR");
    ASSERT_EQ(c.open(), NO_ERROR);
    ASSERT_EQ(c.handshake(), PIPE_HANDSHAKE_OK);
    // 258 is 0x102, so its two low bytes differ and a swapped order would be noticed.
    PipeMsgHeader h = {PIPE_MSG_COMMAND, 258};
    EXPECT_EQ(SendCmdToServer(&c, &h), 0);
    uint32_t n;
    // Written by hand to check the layout apart from SendCmdToServer: type 2, then 0x2710, which
    // is 10000, low byte first.
    const unsigned char raw[8] = {2, 0, 0, 0, 0x10, 0x27, 0, 0};
    EXPECT_EQ(c.write(raw, 8, &n), NO_ERROR);
    EXPECT_EQ(c.write("abcd", 4, &n), NO_ERROR);  // half a header
    c.close();
    srv.thread.join();
    srv.thread = std::thread([] {});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(seen[0].type, 1);
    EXPECT_EQ(seen[0].value, 258);
    EXPECT_EQ(seen[1].type, 2);
    EXPECT_EQ(seen[1].value, 10000);
    // Four bytes are not a header, so this is an error, unlike the empty end of the pipe in the
    // next test.
    EXPECT_EQ(results[2], -1);
}

TEST_F(PipeTest, NothingReceivedAtTheEndOfThePipeIsNoCommand)
{
    std::atomic<int> rc{-100}, type{-100};
    Server srv("\\PIPE\\EOF", [&](CommandPipe &p) {
        PipeMsgHeader h;
        rc = RecvCmdFromClient(&p, &h);
        type = h.type;
    });
    CommandPipe c;
    clientOf(c, "\\PIPE\\EOF");
    ASSERT_EQ(c.open(), NO_ERROR);
    ASSERT_EQ(c.handshake(), PIPE_HANDSHAKE_OK);
    c.close();
    srv.thread.join();
    srv.thread = std::thread([] {});
    // A client that leaves without a command is no error. The caller tells it from a real command
    // by the type, which is 0.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(type, 0);
}

TEST_F(PipeTest, HandshakeResults)
{
    struct Case {
        const char *what;
        const char *greeting;  // null: the client says nothing
        int server_rc;
    } cases[] = {
        {"right greeting", pipeGreeting, PIPE_HANDSHAKE_OK},
        {"wrong greeting", "WRONGONE", PIPE_HANDSHAKE_MISMATCH},
        {"silent client", nullptr, PIPE_HANDSHAKE_FAILED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::atomic<int> server_rc{-100};
        CommandPipe srv;
        serverOf(srv, "\\PIPE\\HS");
        srv.timeout = 300;  // the greeting read gives up
        ASSERT_EQ(srv.create(), NO_ERROR);
        // The server side blocks while it waits for a client and its greeting, so it needs its own
        // thread.
        std::thread t([&] {
            if (srv.connect() == NO_ERROR)
                server_rc = srv.handshake();
        });
        CommandPipe c;
        clientOf(c, "\\PIPE\\HS");
        ASSERT_EQ(c.open(), NO_ERROR);
        uint32_t n;
        // The greeting is written by hand because handshake() would send the right one. It has the
        // full length in each case, so only its content decides.
        if (k.greeting)
            c.write(k.greeting, PIPE_HANDSHAKE_LEN, &n);
        // The client is still open here, so in the silent row the server fails by its time limit
        // and not because the client went away.
        t.join();
        EXPECT_EQ(server_rc, k.server_rc);
        // Only the right greeting is followed by an answer to read.
        if (k.server_rc == PIPE_HANDSHAKE_OK) {
            char answer[PIPE_HANDSHAKE_LEN];
            EXPECT_EQ(c.read(answer, sizeof(answer), &n), NO_ERROR);
            EXPECT_EQ(memcmp(answer, pipeGreetingAnswer, PIPE_HANDSHAKE_LEN), 0);
        }
        // Each row uses the same name, so the instance must be gone before the next one is made.
        srv.close();
    }
    // The client side: a server that answers wrongly.
    CommandPipe srv;
    serverOf(srv, "\\PIPE\\HS2");
    ASSERT_EQ(srv.create(), NO_ERROR);
    std::thread t([&] {
        ASSERT_EQ(srv.connect(), NO_ERROR);
        char g[PIPE_HANDSHAKE_LEN];
        uint32_t n;
        srv.read(g, sizeof(g), &n);
        srv.write("NOTTHIS!", PIPE_HANDSHAKE_LEN, &n);
    });
    CommandPipe c;
    clientOf(c, "\\PIPE\\HS2");
    ASSERT_EQ(c.open(), NO_ERROR);
    EXPECT_EQ(c.handshake(), PIPE_HANDSHAKE_MISMATCH);
    t.join();
}

TEST_F(PipeTest, InstancesOfOneNameServeClientsAndAQueuedClientWaitsForOne)
{
    // Two instances of one name; three clients. The third waits until an
    // instance is free again and connects anew.
    CommandPipe a, b;
    serverOf(a, "\\PIPE\\MULTI");
    serverOf(b, "\\PIPE\\MULTI");
    ASSERT_EQ(a.create(), NO_ERROR);
    ASSERT_EQ(b.create(), NO_ERROR);
    std::atomic<int> served{0};
    // Serves one client per round and sends back what it read. A failure ends the rounds early,
    // which leaves served below three.
    auto serve = [&](CommandPipe *p, int rounds) {
        for (int i = 0; i < rounds; i++) {
            if (p->connect() != NO_ERROR || p->handshake() != PIPE_HANDSHAKE_OK)
                return;
            char buf[16];
            uint32_t n;
            p->read(buf, sizeof(buf), &n);
            p->write(buf, n, &n);
            served++;
            // Frees the instance, so that the next connect() can take a waiting client.
            p->disconnect();
        }
    };
    // Two rounds and one make three, one for each client. With more rounds than clients a server
    // thread would wait for a client that never comes.
    std::thread ta(serve, &a, 2), tb(serve, &b, 1);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 3; i++) {
        // i is captured by value, since the loop changes it while the threads run.
        clients.emplace_back([&, i] {
            CommandPipe c;
            clientOf(c, "\\PIPE\\MULTI");
            if (c.open() != NO_ERROR || c.handshake() != PIPE_HANDSHAKE_OK)
                return;
            // Each client sends its own digit, so an answer meant for another client is not
            // counted.
            char msg[2] = {(char)('0' + i), 0};
            uint32_t n;
            c.write(msg, 2, &n);
            char back[16];
            if (c.read(back, sizeof(back), &n) == NO_ERROR && n == 2 && back[0] == msg[0])
                answered++;
        });
    }
    for (auto &t : clients)
        t.join();
    ta.join();
    tb.join();
    // Compared only after all threads have been joined, when neither count can change any more.
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(served, 3);
    a.close();
    b.close();
}

TEST_F(PipeTest, NoFreeInstanceIsPipeBusy)
{
    // One instance, taken: a second client gets "busy" once its wait is up,
    // and a client queued when the name goes gets it at once.
    Server srv("\\PIPE\\BUSY", [](CommandPipe &p) {
        char buf[4];
        uint32_t n;
        p.read(buf, sizeof(buf), &n);  // until the first client leaves
    });
    CommandPipe first;
    clientOf(first, "\\PIPE\\BUSY");
    ASSERT_EQ(first.open(), NO_ERROR);
    // The finished handshake proves that the only instance is taken before the second client
    // tries.
    ASSERT_EQ(first.handshake(), PIPE_HANDSHAKE_OK);
    CommandPipe second;
    clientOf(second, "\\PIPE\\BUSY");
    second.timeout = 200;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(second.open(), ERROR_PIPE_BUSY);
    // The limit is 200 ms; asking for at least 150 shows that the client really waited while
    // leaving room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    // A client still queued when the name's last instance goes hears the
    // end of the stream, which its open reads as busy.
    char path[256];
    ASSERT_EQ(CommandPipe::pathOf("\\PIPE\\BUSY", path, sizeof(path), nullptr), 0);
    // No instance takes this connection, so it stays in the queue until the name goes.
    int late = rawConnect(path);
    ASSERT_GE(late, 0);
    // Order matters: this ends the server's read, so its thread can finish and be joined, and only
    // then is the last instance closed.
    first.close();
    srv.thread.join();
    srv.pipe.close();
    char verdict;
    const ssize_t n = recv(late, &verdict, 1, 0);
    // The system may report the dropped connection as an end of stream or as a reset; both mean
    // that no verdict byte was sent.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << strerror(errno);
    close(late);
    srv.thread = std::thread([] {});
}

TEST_F(PipeTest, AllInstancesInUseRefusesAnotherCreate)
{
    // Sized once with one place more than allowed, so the pipes stay where they are while in use.
    std::vector<CommandPipe> pipes(PIPE_MAX_INSTANCES + 1);
    for (int i = 0; i < PIPE_MAX_INSTANCES; i++) {
        serverOf(pipes[i], "\\PIPE\\FULL");
        ASSERT_EQ(pipes[i].create(), NO_ERROR) << i;
    }
    serverOf(pipes[PIPE_MAX_INSTANCES], "\\PIPE\\FULL");
    EXPECT_EQ(pipes[PIPE_MAX_INSTANCES].create(), ERROR_PIPE_BUSY);
    // The limit is on instances that exist at the same time, so closing one makes room for the
    // pipe that was just refused.
    pipes[0].close();
    EXPECT_EQ(pipes[PIPE_MAX_INSTANCES].create(), NO_ERROR) << "a freed instance can be made again";
}

// Kept outside the test because the hook is a plain function and cannot capture a local variable.
std::vector<std::pair<std::string, unsigned>> refusals;
void noteRefusal(const char *name, unsigned uid)
{
    refusals.emplace_back(name, uid);
}

TEST_F(PipeTest, PeerOfAnotherUserIsRefusedAndTheServerWaitsOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    refusals.clear();
    // Set before the server starts, so that no refusal can go unnoticed.
    pipeRefusalHook = noteRefusal;
    Server srv("\\PIPE\\UID", [](CommandPipe &) {});
    char path[256];
    ASSERT_EQ(CommandPipe::pathOf("\\PIPE\\UID", path, sizeof(path), nullptr), 0);
    // Let the other user reach the socket, so that only the peer check
    // stands in its way.
    chmod(dir.c_str(), 0711);
    chmod((dir + "/PIPE").c_str(), 0711);
    chmod(path, 0777);
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user has changed, the process no longer has the right to
        // change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int s = rawConnect(path);
        if (s < 0)
            _exit(11);
        unsigned char verdict = 0xff;
        if (recv(s, &verdict, 1, 0) != 1)
            _exit(12);
        char more;
        // refused, then closed
        _exit(verdict == 5 && recv(s, &more, 1, 0) == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // the instance still waits: our own client gets in
    CommandPipe c;
    clientOf(c, "\\PIPE\\UID");
    EXPECT_EQ(c.open(), NO_ERROR);
    EXPECT_EQ(c.handshake(), PIPE_HANDSHAKE_OK);
    c.close();
    pipeRefusalHook = nullptr;
    // Just one entry, so the client of our own user that got in afterwards was not noted as a
    // refusal.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].first, "\\PIPE\\UID");
    EXPECT_EQ(refusals[0].second, 65534u);
}

} // namespace
