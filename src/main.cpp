// Entry point of feed; the process logic lives in entry.cpp (feed_lib).
#include "entry.h"

int main(int argc, char** argv) { return feed::runFeed({argv + 1, argv + argc}); }
