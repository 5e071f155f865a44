#!/bin/sh
# What a user might write instead of Horlo: date(1), printf and sleep in a loop.
while :; do
    set -- $(date '+%H %M %S %d %m %Y %p')
    printf '// Tribes formatted Time output.\r\n\r\n// Time/Date format used for IP logging.\r\n$QVS::Time = "%s:%s";\r\n$QVS::Date = "%s-%s-%s";\r\n\r\n// Individual Time/Date components for ease of use.\r\n$QVS::Hour = "%s";\r\n$QVS::Min = "%s";\r\n$QVS::Sec = "%s";\r\n$QVS::AMPM = "%s";\r\n$QVS::Day = "%s";\r\n$QVS::Month = "%s";\r\n$QVS::Year = "%s";\r\n' \
        "$1" "$2" "$6" "$5" "$4" "$1" "$2" "$3" "$7" "$4" "$5" "$6" > config/QVSTimeLog.cs
    sleep 1
done
