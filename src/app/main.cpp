/*
 * Hands the process arguments to Run and returns its result as exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return quorvel::app::Run(argc, argv); }
