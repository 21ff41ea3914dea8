/*
 * Applies the large-allocation policy before qMain runs the application.
 */
#include "app/startup.h"
#include "platform/large_allocations.h"

int main(int argc, char** argv)
{
    zoravi::platform::applyLargeAllocationPolicy();
    return zoravi::qMain(argc, argv);
}
