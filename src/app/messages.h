/*
 * Holds the Russian texts the user sees as constants, and declares friendly, which maps errors
 * onto some of them. clearNoServer compares the view's error with kNoService, so that constant
 * also marks which error a later success may clear.
 */
#pragma once
// Every text the application core puts into the view, and the translation of errors into them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::app {

inline constexpr std::string_view kEnterEmail = "Введите email";
// RequestCode appends the address directly, so the trailing space is part of the text.
inline constexpr std::string_view kCodeSentTo = "Код отправлен на ";
inline constexpr std::string_view kEnterCode = "Введите код из письма";
inline constexpr std::string_view kCodeRejected = "Код не подошёл";
// signedOut sets this as the message; Logout then clears it, because there the user chose to
// leave.
inline constexpr std::string_view kSignInAgain = "Войдите ещё раз";
inline constexpr std::string_view kWaitingForNetwork = "Ждём сеть, чтобы подключиться…";
inline constexpr std::string_view kSwitchingProtocol = "Переключаем протокол…";
inline constexpr std::string_view kReconnecting = "Переподключаемся…";
inline constexpr std::string_view kNoAnswer = "Нет ответа от сервера — пробуем дальше";
inline constexpr std::string_view kDisconnectedByServer = "VELARIX отключён сервером";
// clearNoServer clears the error only on an exact match with this text, so any other error text
// equal to it would be cleared as well.
inline constexpr std::string_view kNoService = "Нет связи с сервером VELARIX. Проверьте интернет";
// friendly returns this for SERVER_NOT_AVAILABLE and PEER_PROVISION_TIMEOUT. It returns
// kAccountBlocked for USER_BLOCKED and kActiveElsewhere for TOO_MANY_ACTIVE_SESSIONS.
inline constexpr std::string_view kServerUnavailable = "Сервер сейчас недоступен, попробуйте через минуту";
inline constexpr std::string_view kWrongProtocol = "Сервер выдал неподходящий протокол";
inline constexpr std::string_view kAccountBlocked = "Аккаунт заблокирован. Напишите в поддержку";
inline constexpr std::string_view kActiveElsewhere = "VELARIX уже включён на другом компьютере";

// The text the user reads for an error.
std::string friendly(const Error& err);

}  // namespace vx::app
