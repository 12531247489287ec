// SMTP client that mails a message to an operator.
//
// One mail is one connection:
//
//   step  sent                               expected  result on failure
//   2     connect to host:port               220       2
//   3     HELO Server                        250       3
//   4     AUTH LOGIN (only with a login)     334       4
//   5     login name in Base64               334       5
//   6     password in Base64                 235       6
//   7     MAIL From: <sender>                250       7
//   8     RCPT TO: <r> for each recipient    250       8
//   9     DATA                               354       9
//   10    header block and blank line        -         10
//   11    body (dot-stuffed) and CRLF        -         11
//   12    .                                  250       12
//   13    QUIT                               221       13
//
// Every command ends with "\r\n"; only the first 3 characters of a reply are
// compared, without regard to case.  A failing step prints its text on
// standard output and ends the mail.  The credentials go out in Base64 on a
// single line each (no line breaks, whatever their length); they are never
// printed, and their encoded copies are wiped before they are freed.
//
// Addresses, login name, password and subject must not contain a carriage
// return or line feed and must end within their arrays: such a mail is
// refused before anything is sent (with a reason on standard output), with
// the number of the step that would have sent the field (login 5, password
// 6, sender 7, recipients 8, subject 10).  Nothing raises; no state is kept
// between mails.
#pragma once

#include "os/types.h"

#define SMTP_RECIPIENTS_LEN 1024
#define SMTP_SENDER_LEN 128
#define SMTP_LOGIN_LEN 64
#define SMTP_PASSWORD_LEN 64
#define SMTP_SUBJECT_LEN 128
// Reply buffer of RecvResponseCode.
#define SMTP_REPLY_BUF 1406
// Buffer of one formatted command and of the header block.
#define SMTP_CMD_BUF 1024
// Result of SendMailToOpr for a null host or mail record.
#define SMTP_STEP_ARGUMENTS 1

// One mail, filled by the caller.  Sending splits szRecipients in place at
// each ";".
typedef struct tagSmtpMailInfo {
    char szRecipients[SMTP_RECIPIENTS_LEN]; // addresses separated by ";"
    char szSender[SMTP_SENDER_LEN];
    char szLoginName[SMTP_LOGIN_LEN]; // empty: the server needs no login
    char szPassword[SMTP_PASSWORD_LEN];
    char szSubject[SMTP_SUBJECT_LEN];
    const char *szBody; // zero-terminated text; null is empty
} SmtpMailInfo, SmtpMailInfo_t, *SmtpMailInfoP_t;

// Sends the mail to szHost (dotted IPv4 address or host name) and wPort.
// 0, or the number of the step that failed (see the table above).
Int32_t SendMailToOpr(const char *szHost, Uint16_t wPort, SmtpMailInfo *pInfo);
// A connected TCP socket whose server greeted with "220", or -1.
Int32_t ConnectToSMTPServer(const char *szHost, Uint16_t wPort);
// Sends szCmd and "\r\n", reads the reply; 0 when its first 3 characters are
// szExpect (any case), 1 otherwise, also when the command does not fit
// SMTP_CMD_BUF with its line end or the send fails.
Int32_t SendSMTPCommand(Int32_t hSock, const char *szCmd, const char *szExpect);
// Receives a reply into szReply (SMTP_REPLY_BUF bytes, zeroed by the caller),
// appending until the bytes end with a line feed, the peer closes, a receive
// fails or the buffer is full.  Returns the bytes received.
Int32_t RecvResponseCode(Int32_t hSock, char *szReply);
// Sends the header block (Date, From, To with the first recipient, Subject,
// X-Mailer) and then the blank line; 0, or 1 when it does not fit
// SMTP_CMD_BUF or a send fails.
Int32_t SendMailHeader(Int32_t hSock, const SmtpMailInfo *pInfo);
// Sends the body and "\r\n" in one send, a "." doubled at the start of every
// line; 0 or 1.
Int32_t SendMailBody(Int32_t hSock, const SmtpMailInfo *pInfo);
