/*
 * Repeats read() until the requested bytes have arrived, so that short reads still fill the whole
 * buffer.
 */
#include "transfer/payload/read_exactly.h"

#include <QIODevice>

namespace zoravi::transfer {

bool readExactly(QIODevice& device, char* data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const qint64 count = device.read(data + done, size - done);
        // Zero ends the loop too; the buffer may then be partly filled.
        if (count <= 0)
            return false;
        done += count;
    }
    return true;
}

}  // namespace zoravi::transfer
