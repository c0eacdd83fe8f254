// The floor of a safe replacement, the yardstick of a batch in bench/compare: for each file
// named, in order and on one thread, read it, write its own bytes to a new file beside it and
// rename that over it. No fsync, no transposition: what any tool that replaces files this way
// pays at least, in the same folder and on the same file system.
//
//   zelk_replace_floor FILE...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& name) {
    std::fprintf(stderr, "zelk_replace_floor: %s %s: %s\n", what.c_str(), name.c_str(), std::strerror(errno));
    std::exit(1);
}

void replace(const std::string& name, std::vector<char>& buffer) {
    const int in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("cannot open", name);
    struct stat status {};
    if (fstat(in, &status) != 0) fail("cannot stat", name);
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    if (buffer.size() < size) buffer.resize(size);
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = read(in, buffer.data() + done, size - done);
        if (got <= 0) fail("cannot read", name);
        done += static_cast<std::size_t>(got);
    }
    close(in);

    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string temporary = folder + ".floor-" + name.substr(slash == std::string::npos ? 0 : slash + 1);
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
    if (out < 0) fail("cannot create", temporary);
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = write(out, buffer.data() + done, size - done);
        if (put <= 0) fail("cannot write", temporary);
        done += static_cast<std::size_t>(put);
    }
    if (close(out) != 0) fail("cannot write", temporary);
    if (rename(temporary.c_str(), name.c_str()) != 0) fail("cannot rename", temporary);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char> buffer;
    for (int i = 1; i < argc; ++i) replace(argv[i], buffer);
    return 0;
}
