// (what serve/net/link.h names)
