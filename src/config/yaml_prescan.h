// The checks that run before libfyaml sees a configuration's text: a byte that is not UTF-8,
// and a tab that libfyaml would mishandle. Text that fails either never reaches the parser.
#pragma once

#include <cstddef>
#include <string_view>

namespace feed::yaml {

// The offset of the first byte that is not valid UTF-8, or npos.
std::size_t firstInvalidUtf8(std::string_view data);

// The offset of the first tab in a run of blanks that ends at a block indicator ("? a:\t?"),
// or npos. libfyaml 0.7 refuses such a tab but frees an indentation level twice on the way out,
// corrupting its heap, so this text must never reach it.
//
// A tab inside a comment or a quoted scalar is text to libfyaml, never the blank before a token,
// so it does not count: the scan follows the tokens line by line just far enough to tell where
// comments and single-line quoted scalars are. From the first place where it cannot be sure
// that it reads the text as libfyaml does (a quoted scalar or a plain one that goes on to the
// next line, a block scalar whose indentation it cannot tell, a directive, a line break that
// YAML 1.1 knows, ...) it counts every tab again, quoted or not: a refused file costs a message,
// a misread one the heap.
std::size_t firstTabBeforeIndicator(std::string_view data);

}  // namespace feed::yaml
