# pelcor_usb_id_hex(<var> <id> UPPER|LOWER): a USB identifier (PELCOR_VENDOR_ID, PELCOR_PRODUCT_ID)
# as the four hex digits without "0x" that device-matching files compare (udev rules take
# lowercase, Windows hardware IDs uppercase).
function(pelcor_usb_id_hex out_var id letter_case)
  math(EXPR hex "${id}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" hex "${hex}")
  string(TO${letter_case} "${hex}" hex)
  string(LENGTH "${hex}" length)
  while(length LESS 4)
    set(hex "0${hex}")
    string(LENGTH "${hex}" length)
  endwhile()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()
