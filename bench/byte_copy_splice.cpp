// SPDX-License-Identifier: MIT
// The old design, as a baseline for the benchmark: the same splice with one
// byte per library call through buffered streams, the old file deleted before
// the rename, and nothing checked or synced.
#include <cstdio>

namespace {

void copy_bytes(std::FILE* in, std::FILE* out) {
    unsigned char byte = 0;
    while (std::fread(&byte, 1, 1, in) == 1) {
        (void)std::fwrite(&byte, 1, 1, out);
    }
}

} // namespace

int main() {
    const char* names[] = {"logo_no_compressed_header.bin", "logo_compressed.bin"};
    std::FILE* out = std::fopen("logo_temp.bin", "wb+");
    if (out == nullptr) {
        return 1;
    }
    for (const char* name : names) {
        std::FILE* in = std::fopen(name, "rb");
        if (in == nullptr) {
            return 1;
        }
        copy_bytes(in, out);
        (void)std::fclose(in);
    }
    (void)std::fclose(out);
    (void)std::remove(names[1]);
    (void)std::rename("logo_temp.bin", names[1]);
    (void)std::remove(names[0]);
    return 0;
}
