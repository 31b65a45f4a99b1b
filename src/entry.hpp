#pragma once

namespace velmar::app {

// The process entry: builds the runtime, runs the start-up body, returns the exit status.
int main(int argc, char** argv);

}  // namespace velmar::app
