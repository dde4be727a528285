// Any bytes as a trace header document: the reader may refuse them, never crash.
#include <expat.h>

#include <cstdint>
#include <iostream>

#include "tracefmt/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::cerr.setstate(std::ios::badbit);  // messages are expected; keep the run readable
    XML_Parser parser = kel::create_header_parser();
    {
        kel::kel_hdr hdr(parser, "fuzz.kelhdr", "");
        hdr.parse_document(reinterpret_cast<const char*>(data), size);
        for (int tag = 0; tag < 128; ++tag) (void)hdr.field_size(tag, 0);
    }
    XML_ParserFree(parser);
    if (!kel::element_stack.empty()) __builtin_trap();  // the next header must start clean
    return 0;
}
