/*
 * Maps errno values to fixed Chinese texts, with codes that mean the same to a user sharing one.
 * The caller passes the code in, so it should save errno before another call can change it.
 */
#include "platform/system_error_text.h"

#include <cerrno>

namespace zoravi::platform {

QString systemErrorText(int code)
{
    switch (code) {
    case EACCES:
    case EPERM:
        return QStringLiteral("没有访问权限");
    case EROFS:
        return QStringLiteral("磁盘为只读");
    case ENOENT:
        return QStringLiteral("文件或文件夹不存在");
    case ENOTDIR:
        return QStringLiteral("路径中有一项不是文件夹");
    case EISDIR:
        return QStringLiteral("同名的文件夹已存在");
    case EEXIST:
    // Renaming onto a folder that is not empty may report either code, so both read as a name
    // already taken.
    case ENOTEMPTY:
        return QStringLiteral("同名的文件已存在");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("磁盘空间不足");
    case EFBIG:
        return QStringLiteral("文件过大");
    case ENAMETOOLONG:
        return QStringLiteral("文件名或路径过长");
    // Besides too many links in a path, open() with O_NOFOLLOW gives this for a final symbolic
    // link.
    case ELOOP:
        return QStringLiteral("路径包含链接");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("打开的文件过多");
    case ENOMEM:
        return QStringLiteral("内存不足");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral("文件正被占用");
    case EIO:
        return QStringLiteral("磁盘读写出错");
    case EXDEV:
        return QStringLiteral("不能跨磁盘移动");
    case ENODEV:
    case ENXIO:
    case ESTALE:
        return QStringLiteral("磁盘已断开");
    case EINVAL:
        return QStringLiteral("参数无效");
    default:
        return QStringLiteral("系统错误 %1").arg(code);
    }
}

}  // namespace zoravi::platform
