// tabs, and no blank before the path
#	include"top/top.hpp"
