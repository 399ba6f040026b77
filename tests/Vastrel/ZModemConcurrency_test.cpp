// Two transfers started at once: the second waits for the first, and the
// engine's process-wide state is touched by one thread at a time.
// also run under ThreadSanitizer
#include "Vastrel/ZModem.h"

#include "Vastrel/TCPClient.h"
#include "Vastrel/src/other/zmodem/libzmodem/zmodem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A receiver built from the link layer that skips every file offered.
class SkippingPeer
{
public:
    // Each peer owns a socket pair. The engine answering as the receiver sits on fds[1], and the
    // ZModem under test sends through a TCPClient on fds[0]. The receiver thread starts last,
    // after every member it touches exists.
    SkippingPeer()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        zm = zm_init(fds[1], 128, 256, 0, 100, 0, 0, 2400, 0, 1400);
        client = TCPClient(fds[0]);
        modem = std::make_unique<ZModem>(client);
        thread = std::thread([this] { run(); });
    }
    // The thread is joined before the engine is freed and the sockets are closed, because run()
    // still uses zm. The join returns once the peer has answered ZFIN or a header read has failed.
    ~SkippingPeer()
    {
        thread.join();
        zm_deinit(zm);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // The receiver answers ZRQINIT with ZRINIT and its capability flags. For ZFILE it reads the
    // file-info subpacket before replying ZSKIP, so the next header read starts on a header. It
    // echoes ZFIN and stops, ignores other frame types, and leaves the loop on any negative read
    // result.
    void run()
    {
        int type;
        while ((type = zm_get_header(zm, nullptr)) >= 0) {
            if (type == ZRQINIT) {
                zm_set_header_payload_bytes(zm, 0, 0, 0, CANFDX | CANOVIO | CANFC32 | ESCCTL);
                zm_send_hex_header(zm, ZRINIT);
            } else if (type == ZFILE) {
                char buf[1025];
                size_t n;
                zm_receive_data(zm, buf, 1024, &n);
                zm_set_header_payload(zm, 0);
                zm_send_hex_header(zm, ZSKIP);
            } else if (type == ZFIN) {
                zm_send_hex_header(zm, ZFIN);
                return;
            }
        }
    }
    int fds[2];
    zm_t* zm;
    TCPClient client;
    std::unique_ptr<ZModem> modem;
    std::thread thread;
};

// Both transfers offer the same 3000-byte file to separate peers from two threads at once, and
// each must report success.
TEST(ZModemConcurrency, TwoTransfersAtOnce)
{
    char dir[] = "/tmp/zmconcXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/f.bin";
    std::ofstream(path) << std::string(3000, 'x');
    {
        // The inner block makes both peers' destructors join their receiver threads before the
        // file and directory are removed.
        SkippingPeer a, b;
        bool okA = false, okB = false;
        std::thread ta([&] { okA = a.modem->transmit({path}, 5); });
        std::thread tb([&] { okB = b.modem->transmit({path}, 5); });
        ta.join();
        tb.join();
        EXPECT_TRUE(okA);
        EXPECT_TRUE(okB);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

} // namespace
