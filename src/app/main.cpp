#include "app/startup.h"

int main(int argc, char** argv)
{
    return zoravi::qMain(argc, argv);
}
