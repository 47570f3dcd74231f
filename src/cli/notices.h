// The notices document: the licences of the open-source software built into the agent,
// printed by "--licenses".
#pragma once

#include <string>

namespace korvan::notices {

// The whole document, ending with a line end.
std::string document();

// Writes the document to standard output in one write while holding the stream, then flushes.
// Write and flush failures are ignored. Any thread.
void print();

}  // namespace korvan::notices
