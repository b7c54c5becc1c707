# SPDX-License-Identifier: MIT
# Copies the text file INPUT to OUTPUT for Windows users: CRLF line ends, and
# a UTF-8 byte order mark, by which every Notepad reads it as UTF-8 (older
# ones take a file without it for the local code page). Run with cmake -P.
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 byte_order_mark)
file(WRITE ${OUTPUT} "${byte_order_mark}${text}")
