// Build-time helper: writes the payload of one boot image, `size` bytes of a
// fixed pseudo-random pattern (seeded by `seed`), so every image differs from
// the others in every block and a transfer that mixes up blocks shows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tolvane_boot_payload OUT SIZE SEED\n");
        return 2;
    }
    const unsigned long long size = std::strtoull(argv[2], nullptr, 10);
    std::uint32_t state = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) | 1u;
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    for (unsigned long long i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::fputc(static_cast<int>(state & 0xFF), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
