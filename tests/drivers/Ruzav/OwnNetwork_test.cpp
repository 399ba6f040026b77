// The terminal's ports are fixed, so two runs of these tests on one machine
// (two build trees, two developers) would take each other's ports. Before
// any test starts, while the program still has one thread, it moves into a
// network namespace of its own with only a loopback interface. Where the
// system allows no namespace, the tests share the machine's network and
// CTest's resource lock keeps them apart within one run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool writeFile(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool bringLoopbackUp()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

bool enterOwnNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the right to make one, a user namespace gives it; the ids
        // map to themselves so files keep their owners.
        const std::string uid = std::to_string(::getuid());
        const std::string gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !writeFile("/proc/self/gid_map", gid + " " + gid + " 1"))
            return false;
    }
    return bringLoopbackUp();
}

const bool ownNetwork = enterOwnNetwork();

TEST(RuzavTestNetwork, LoopbackOfItsOwn)
{
    if (!ownNetwork)
        GTEST_SKIP() << "no network namespace here: the tests share the machine's ports";
    std::string names;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i)
            names += std::string(names.empty() ? "" : " ") + i->if_name;
        ::if_freenameindex(list);
    }
    EXPECT_EQ("lo", names);
}

} // namespace
