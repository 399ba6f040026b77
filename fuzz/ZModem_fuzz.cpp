// Arbitrary link bytes through the ZMODEM header and subpacket readers, the
// code that parses everything a remote peer sends.
#include "Vastrel/src/other/zmodem/libzmodem/zmodem.h"

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 32768)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    // The first byte picks the reader's options; the rest is the link.
    const uint8_t options = data[0];
    if (size > 1 && ::write(fds[1], data + 1, size - 1) != (ssize_t)(size - 1)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);

    log_set_level(LOG_FATAL + 1);
    zm_t* zm = zm_init(fds[0], 128, 256, 0, 0, 0, options & 3, 2400, (options >> 2) & 1, 1400);
    if (zm) {
        char buf[1025];
        for (int i = 0; i < 64; i++) {
            uint32_t pos = 0;
            const int type = zm_get_header(zm, &pos);
            if (type == ZM_TIMEOUT)
                break;
            size_t n = 0;
            if (type == ZDATA || type == ZFILE || type == ZSINIT || (options & 8)) {
                const int end = zm_receive_data(zm, buf, (options & 16) ? 1024 : 16, &n);
                if (end == ZM_TIMEOUT)
                    break;
            }
        }
        zm_deinit(zm);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
