# snmpd pass script: answers GETs under .1.3.6.1.4.1.8072.9999.4 with Counter64 values.
if [ "$1" = "-g" ]; then
  case "$2" in
    .1.3.6.1.4.1.8072.9999.4.1) printf '%s\ncounter64\n1500\n' "$2" ;;
    .1.3.6.1.4.1.8072.9999.4.2) printf '%s\ncounter64\n18014398509481985\n' "$2" ;;
  esac
fi
