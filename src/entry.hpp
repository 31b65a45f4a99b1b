#pragma once

namespace velmar::app {

// The process entry: builds the runtime, drives the start-up body on the
// calling thread and returns the exit status.
int main(int argc, char** argv);

}  // namespace velmar::app
