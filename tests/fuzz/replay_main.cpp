// Runs a fuzz target over saved inputs, for compilers without libFuzzer: each argument
// is an input file or a directory of them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int run_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    // A copy of exactly the input's size, so that a read past its end is caught.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), copy.size());
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failed = 0;
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 1;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            DIR* d = opendir(argv[i]);
            while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
                std::string path = std::string(argv[i]) + "/" + e->d_name;
                struct stat f {};
                if (e->d_name[0] != '.' && stat(path.c_str(), &f) == 0 && S_ISREG(f.st_mode))
                    files.push_back(path);
            }
            if (d != nullptr) closedir(d);
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[i]);
        }
        for (const std::string& f : files) {
            failed |= run_file(f);
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    std::fprintf(stderr, "%d inputs replayed\n", count);
    return failed;
}
