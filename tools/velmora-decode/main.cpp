// velmora-decode: prints one captured HTTP body of the gateway traffic (a
// request or reply packet, raw or as hex text) as readable JSON.
//
//   velmora-decode [--hex] [FILE]
//   velmora-decode --version
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>

#include "binary_stdin.h"
#include "body_decoder.h"
#include "hex_text.h"
#include "velmora/version.h"

namespace {

void usage(std::ostream& out) {
    out << R"(usage: velmora-decode [--hex] [FILE]

Prints one captured HTTP body of the platform's gateway traffic (a request or
a reply packet, as a proxy or a packet capture saved it) as JSON: the packet's
fields, every attribute decoded as its service structure, and the proxy-list
message inside the video-gateway structures.

  FILE        the body (default, or "-": standard input)
  --hex       the input is hex text (whitespace anywhere) instead of raw bytes
  --help      print this text and exit
  --version   print the version and exit

Exit status: 0 printed; 1 the input does not decode (what was expected and
its offset go to standard error, nothing to standard output); 2 bad usage or
an unreadable file.
)";
}

bool readAll(const std::string& path, std::string* out) {
    if (path == "-") {
        if (!velmora::setStdinBinary()) return false;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) out->append(buf, n);
        return !std::ferror(stdin);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    bool hex = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hex") {
            hex = true;
        } else if (a == "-h" || a == "--help") {
            usage(std::cout);
            return 0;
        } else if (a == "--version") {
            std::cout << "velmora-decode " << VELMORA_VERSION << "\n";
            return 0;
        } else if (path.empty() && (a == "-" || a[0] != '-')) {
            path = a;
        } else {
            usage(std::cerr);
            return 2;
        }
    }
    if (path.empty()) path = "-";

    std::string input;
    if (!readAll(path, &input)) {
        std::cerr << "velmora-decode: cannot read "
                  << (path == "-" ? std::string("standard input") : path) << "\n";
        return 2;
    }
    std::string body = std::move(input);
    if (hex) {
        velmora::DecodeResult<std::string> bytes = velmora::bytesFromHex(body);
        if (!bytes) {
            std::cerr << "velmora-decode: hex text, character " << bytes.error.offset << ": "
                      << bytes.error.message << "\n";
            return 1;
        }
        body = std::move(bytes.value);
    }
    const velmora::DecodeResult<std::string> json = velmora::decodeBodyToJson(body);
    if (!json) {
        std::cerr << "velmora-decode: does not decode at byte " << json.error.offset << " of "
                  << body.size() << ": " << json.error.message << "\n";
        return 1;
    }
    std::cout << json.value << std::flush;
    return std::cout ? 0 : 1;
}
