// A unit waiting for its first address: listens on one interface for the
// first ICMP echo request whose Ethernet destination is the interface's own
// MAC address and adopts that request's IP destination (ip addr add), so the
// kernel answers every later ping. Prints "ready" once listening and
// "adopted A.B.C.D" when done, then exits.
// Usage: tolvane_unit_peer INTERFACE PREFIX_LENGTH
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tolvane_unit_peer INTERFACE PREFIX_LENGTH\n");
        return 2;
    }
    const std::string interface = argv[1];
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0 || ioctl(fd, SIOCGIFINDEX, &request) != 0) {
        std::perror("ioctl");
        return 1;
    }
    ifreq hw{};
    std::strncpy(hw.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    ioctl(fd, SIOCGIFHWADDR, &hw);
    std::array<unsigned char, 6> own{};
    std::memcpy(own.data(), hw.ifr_hwaddr.sa_data, own.size());
    sockaddr_ll bind_to{};
    bind_to.sll_family = AF_PACKET;
    bind_to.sll_protocol = htons(ETH_P_IP);
    bind_to.sll_ifindex = request.ifr_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::array<unsigned char, 2048> frame{};
    for (;;) {
        const ssize_t n = recv(fd, frame.data(), frame.size(), 0);
        if (n < 14 + 20 + 8) {
            continue;
        }
        if (std::memcmp(frame.data(), own.data(), own.size()) != 0) {
            continue;  // not addressed to this unit's MAC
        }
        const unsigned char* ip = frame.data() + 14;
        const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
        if ((ip[0] >> 4) != 4 || ip[9] != 1 || static_cast<std::size_t>(n) < 14 + header + 8) {
            continue;
        }
        if (ip[header] != 8) {
            continue;  // not an echo request
        }
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, ip + 16, address, sizeof address);
        const std::string cidr = std::string(address) + "/" + argv[2];
        const char* ip_tool = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
        std::string a0 = ip_tool, a1 = "addr", a2 = "add", a3 = cidr, a4 = "dev", a5 = interface;
        char* args[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, ip_tool, nullptr, nullptr, args, environ) != 0) {
            std::perror("posix_spawn");
            return 1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::printf("adopted %s\n", address);
        std::fflush(stdout);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
}
